// Picks the greeting and the keys the plug-in needs out of the server's reply text, and
// tells where a reply ends. Pure: no host calls, no state; the poll and the fuzz target
// drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpd/reply_keys.h"

// The longest value kept, in bytes; longer ones are cut at a UTF-8 character boundary.
inline constexpr std::size_t kMaxValueBytes = 255;

struct ReplyValue {
  const char* data;  // a view into the parsed text, not NUL-terminated; null when not found
  std::size_t length;
  bool found;
  // The length before the cut to kMaxValueBytes, for a rule that must read the value
  // whole before it is cut (a stream's title is split first).
  std::size_t wholeLength = 0;
};

// The longest prefix of text no longer than limit that does not end inside a UTF-8
// character.
std::size_t CutAtCharacterBoundary(const char* text, std::size_t length, std::size_t limit);

// The leading decimal number of a value (white space skipped, optional sign), clamped
// to the signed 32-bit range; 0 when there are no digits.
std::int32_t ParseNumber(const ReplyValue& value);

// The greeting and the first line of each key in one text. The values are views into
// that text and stay valid while it does.
class ParsedReplies {
 public:
  ReplyValue Key(ReplyKey key) const { return keys_[key]; }
  // The rest of the first line that begins with "OK MPD ".
  ReplyValue Greeting() const { return greeting_; }
  bool Has(ReplyKey key) const { return keys_[key].found; }
  std::int32_t Number(ReplyKey key) const { return ParseNumber(keys_[key]); }

 private:
  friend ParsedReplies ParseReplies(const char* text, std::size_t length);
  friend ParsedReplies ParseStatusAndSong(const char* text, std::size_t statusBegin, std::size_t songBegin,
                                          std::size_t songEnd);

  ReplyValue keys_[kReplyKeyCount] = {};
  ReplyValue greeting_ = {};
};

// The whole of text[0, length); the text ends at its first NUL. A line ends with a line
// feed, and a carriage return just before it belongs to the line end. A key counts only
// at the start of a line; its value begins one byte after the key's colon (the blank,
// whatever that byte is, a line feed included) and runs to the end of its line. The
// first line of each key wins.
ParsedReplies ParseReplies(const char* text, std::size_t length);

// The keys of one poll: those of the status from the status reply, text[statusBegin,
// songBegin), and those of the song from the current-song reply, text[songBegin,
// songEnd), so that a line in one reply is never taken for the other's. No greeting.
ParsedReplies ParseStatusAndSong(const char* text, std::size_t statusBegin, std::size_t songBegin,
                                 std::size_t songEnd);

// Whether the bytes a connection began with can still be an MPD greeting: they are a
// start of "OK MPD " or begin with it. Anything else is not an MPD server.
bool MayBeGreeting(const char* text, std::size_t length);

// The play state after a poll whose replies were parsed, given the state before it.
std::int32_t NextPlayState(const ParsedReplies& replies, std::int32_t previous);

// Where the reply that begins at `from` ends: the offset just past its closing line
// feed, or 0 when it has not ended within `length` bytes. A reply ends with a line
// that is exactly "OK" or begins with "ACK" (as libmpdclient reads an error line), a
// carriage return before the line feed not counted; the greeting ends with its first
// line.
std::size_t FindReplyEnd(const char* text, std::size_t length, std::size_t from, bool greeting);

// FindReplyEnd for a reply that arrives in pieces: each call reads only the bytes that
// were not there at the last one, so a reply costs its bytes however it is cut. The text
// may move between calls (the buffer grows), but the bytes already read must stay as
// they were, and the length may only grow.
class ReplyScanner {
 public:
  explicit ReplyScanner(std::size_t from = 0) : cursor_(from) {}

  // The offset just past the line that ends the reply, or 0 when it has not ended
  // within length. After an end, the next call looks for the end of the reply after it.
  std::size_t ScanToReplyEnd(const char* text, std::size_t length, bool greeting);

  // Whether the last reply that ended is an error line (the server refused the request).
  bool Refused() const { return refused_; }

 private:
  std::size_t cursor_;  // the start of the first line not read yet
  std::size_t searched_ = 0;  // how far that line has been looked at for its end
  bool refused_ = false;
};
