// Picks the greeting and the keys the plug-in needs out of the server's reply text.
// Pure: no host calls, no state; the poll and the fuzz target drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>

// The keys read, in the order the poll writes their fields.
enum ReplyKey : int {
  KeyFile,        // "file:"
  KeyTotalTime,   // "Time:"   song length (currentsong)
  KeyPosition,    // "time:"   elapsed:total (status)
  KeyTitle,       // "Title:"
  KeyArtist,      // "Artist:"
  KeyGenre,       // "Genre:"
  KeyAlbum,       // "Album:"
  KeyDate,        // "Date:"
  KeyVolume,      // "volume:"
  KeyAudio,       // "audio:"
  KeyBitrate,     // "bitrate:"
  KeyTrack,       // "Track:"
  KeyState,       // "state:"
  kReplyKeyCount
};

// The longest value kept, in bytes; longer ones are cut at a UTF-8 character boundary.
inline constexpr std::size_t kMaxValueBytes = 255;

struct ReplyValue {
  const char* data = nullptr;  // a view into the parsed text, not NUL-terminated
  std::size_t length = 0;
  bool found = false;
};

struct ParsedReplies {
  ReplyValue greeting;  // the rest of the first line that begins with "OK MPD "
  ReplyValue keys[kReplyKeyCount];
};

// A key counts only at the start of a line; its value begins one byte after the key
// (the blank after the colon, whatever that byte is) and runs to the line feed, a
// carriage return included. The first line of each key wins.
ParsedReplies ParseReplies(const char* text, std::size_t length);

// The leading decimal number of a value (white space skipped, optional sign),
// clamped to the signed 32-bit range; 0 when there are no digits.
std::int32_t ParseNumber(const ReplyValue& value);

// The play state after a poll whose replies were parsed, given the state before it.
std::int32_t NextPlayState(const ParsedReplies& replies, std::int32_t previous);

// The longest prefix of text no longer than limit that does not end inside a UTF-8
// character.
std::size_t CutAtCharacterBoundary(const char* text, std::size_t length, std::size_t limit);

// Where the reply that begins at `from` ends: the offset just past its closing line
// feed, or 0 when it has not ended within `length` bytes. A reply ends with a line
// that is exactly "OK" or begins with "ACK"; the greeting ends with its first line.
std::size_t FindReplyEnd(const char* text, std::size_t length, std::size_t from, bool greeting);
