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
  const char* data;  // a view into the parsed text, not NUL-terminated; null when not found
  std::size_t length;
  bool found;
};

// The longest prefix of text no longer than limit that does not end inside a UTF-8
// character.
std::size_t CutAtCharacterBoundary(const char* text, std::size_t length, std::size_t limit);

// The leading decimal number of a value (white space skipped, optional sign), clamped
// to the signed 32-bit range; 0 when there are no digits.
std::int32_t ParseNumber(const ReplyValue& value);

// The greeting and the keys found, kept as offsets into the text where the scan left
// them: a value is made when it is asked for, so a poll pays only for what it reads.
class ParsedReplies {
 public:
  ReplyValue Key(ReplyKey key) const { return ValueAt(key); }
  // The rest of the first line that begins with "OK MPD ".
  ReplyValue Greeting() const { return ValueAt(kReplyKeyCount); }
  bool Has(ReplyKey key) const { return (foundSlots_ >> key & 1) != 0; }

  // ParseNumber(Key(key)). A value that a line feed ends has a byte after it that is no
  // digit, so its usual form, a few digits, is read without a check of where it ends.
  // A value cut at its limit reads the same: the digits taken lie well within the cut.
  [[gnu::always_inline]] std::int32_t Number(ReplyKey key) const {
    const Found& found = found_[key];
    if (Has(key) && found.valueEnd < textLength_) {
      const char* digits = text_ + found.valueBegin;
      const char* at = digits;
      std::uint32_t number = 0;
      for (unsigned digit; (digit = static_cast<unsigned char>(*at) - unsigned{'0'}) < 10; ++at) {
        number = number * 10 + digit;
      }
      // One to nine digits are within range and are the whole number.
      if (static_cast<std::size_t>(at - digits) - 1 < 9) return static_cast<std::int32_t>(number);
    }
    return NumberInFull(key);
  }

 private:
  friend class ReplyScanner;
  // Written when the slot's bit is set in `foundSlots_`, and read only then, so a
  // scan starts without clearing them.
  struct Found {
    std::uint32_t valueBegin;  // one byte past the key's spelling, or the text end
    std::uint32_t valueEnd;    // the line feed (or text end) that ends the value
  };

  std::int32_t NumberInFull(ReplyKey key) const;

  ReplyValue ValueAt(int slot) const {
    if ((foundSlots_ >> slot & 1) == 0) return {nullptr, 0, false};
    const Found& found = found_[slot];
    const char* data = text_ + found.valueBegin;
    const std::size_t length = found.valueEnd - found.valueBegin;
    return {data, length <= kMaxValueBytes ? length : CutAtCharacterBoundary(data, length, kMaxValueBytes), true};
  }

  const char* text_ = nullptr;
  std::size_t textLength_ = 0;
  std::uint32_t foundSlots_ = 0;     // bit n: slot n was found
  Found found_[kReplyKeyCount + 1];  // the keys, then the greeting
};

// Reads reply text line by line as it arrives: tells where each reply ends and keeps,
// as offsets, where each key's first line is, so the poll's text is walked once however
// many receives it takes. The text may move between calls (the buffer grows), but the
// bytes already scanned must stay as they were.
class ReplyScanner {
 public:
  explicit ReplyScanner(std::size_t from = 0) : cursor_(from) {}

  // Scans the lines of text[0, length) not scanned yet, up to the one that ends the
  // reply being waited for. Returns the offset just past that line, or 0 when the reply
  // has not ended within length. A reply ends with a line that is exactly "OK" or
  // begins with "ACK"; the greeting ends with its first line.
  std::size_t ScanToReplyEnd(const char* text, std::size_t length, bool greeting);

  // Scans the rest of text[0, length), the last line even without its line feed, and
  // gives the greeting and the keys found. The text ends at its first NUL: nothing
  // beyond one counts. What it gives stays valid while the scanner and the text do.
  const ParsedReplies& Finish(const char* text, std::size_t length);

 private:
  // Records the key that the line [begin, end) begins with, its spelling having matched
  // the hash entry; returns whether the line ends a reply.
  bool Record(unsigned entry, const char* text, std::size_t begin, std::size_t end, std::size_t length);
  // Records the key the line begins with, if any; returns whether the line ends a reply.
  bool EndsReply(const char* text, std::size_t begin, std::size_t lineFeed, std::size_t length, std::uint64_t word);
  // Scans the complete lines from the cursor on; with toReplyEnd, stops after the line
  // that ends the reply and returns the offset past it. The flags are fixed per copy of
  // the loop, so it tests neither for each line.
  template <bool greeting, bool toReplyEnd>
  std::size_t ScanLines(const char* text, std::size_t length);
  template <bool greeting, bool toReplyEnd, bool wholeWords>
  bool ScanBlock(const char* text, std::size_t length, std::size_t block, std::uint64_t mask, std::size_t& line);
  // Ends the pending key's value at the first line feed from `from` on, if it has arrived.
  void TakeNextLine(const char* text, std::size_t from, std::size_t length);

  std::size_t cursor_;          // the start of the first line not scanned
  int valueOnNextLine_ = -1;    // a key that ended its line takes the next line as value
  ParsedReplies replies_;
};

// The whole of text[0, length) at once; the text ends at its first NUL. A key counts only
// at the start of a line; its value begins one byte after the key (the blank after the
// colon, whatever that byte is) and runs to the line feed, a carriage return included.
// The first line of each key wins.
ParsedReplies ParseReplies(const char* text, std::size_t length);


// The play state after a poll whose replies were parsed, given the state before it.
std::int32_t NextPlayState(const ParsedReplies& replies, std::int32_t previous);

// Where the reply that begins at `from` ends: the offset just past its closing line
// feed, or 0 when it has not ended within `length` bytes. A reply ends with a line
// that is exactly "OK" or begins with "ACK"; the greeting ends with its first line.
std::size_t FindReplyEnd(const char* text, std::size_t length, std::size_t from, bool greeting);
