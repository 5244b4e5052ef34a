#include "mpd/reply_parser.h"

#include <climits>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mpd/play_state.h"

namespace {

constexpr int kGreetingSlot = kReplyKeyCount;
// Not a key: a line that is exactly "OK", or one that begins with "ACK", ends a reply.
constexpr int kReplyEndSlot = kReplyKeyCount + 1;

struct Entry {
  std::string_view text;
  int slot;
  std::size_t keyLength;
};

// The greeting's blank is part of what must match; its value starts right after it.
// "OK" is matched with its line feed, so that "OK MPD" and "OKAY" are not reply ends.
constexpr Entry kEntries[] = {
    {"file:", KeyFile, 5},        {"Time:", KeyTotalTime, 5}, {"time:", KeyPosition, 5},
    {"Title:", KeyTitle, 6},      {"Artist:", KeyArtist, 7},  {"Genre:", KeyGenre, 6},
    {"Album:", KeyAlbum, 6},      {"Date:", KeyDate, 5},      {"volume:", KeyVolume, 7},
    {"audio:", KeyAudio, 6},      {"bitrate:", KeyBitrate, 8}, {"Track:", KeyTrack, 6},
    {"state:", KeyState, 6},      {"OK MPD ", kGreetingSlot, 6}, {"OK\n", kReplyEndSlot, 3},
    {"ACK", kReplyEndSlot, 3},
};

// The sixteen spellings differ pairwise in their first or third byte, and this
// multiplier sends those two bytes of each to an entry of its own: a line needs one
// lookup and one compare, whichever spelling it might begin with.
constexpr int kHashBits = 4;
constexpr std::uint64_t kHashMultiplier = 0x85f2e13bda644e47ULL;

constexpr unsigned HashOf(std::uint64_t word) {
  return static_cast<unsigned>(((word & 0xFF00FF) * kHashMultiplier) >> (64 - kHashBits));
}

// By hash entry: what a line must begin with, as the little-endian word of its first
// bytes and the mask of the bytes that must match, so that one compare tells whether a
// line begins with it; then what a match records. Kept as separate arrays so that each
// lookup is one indexed load.
struct HashTable {
  std::uint64_t words[1 << kHashBits];
  std::uint64_t masks[1 << kHashBits];
  std::uint32_t slotBits[1 << kHashBits];  // the slot's bit in the found slots, 0 for a reply end
  std::int8_t slots[1 << kHashBits];
  std::uint8_t keyLengths[1 << kHashBits];  // where the key ends: one byte more is passed over
};

constexpr HashTable BuildHashTable() {
  HashTable table{};
  bool taken[1 << kHashBits] = {};
  for (const Entry& entry : kEntries) {
    std::uint64_t word = 0, mask = 0;
    for (std::size_t i = 0; i < entry.text.size(); ++i) {
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(entry.text[i])) << (8 * i);
      mask |= std::uint64_t{0xFF} << (8 * i);
    }
    const unsigned hash = HashOf(word);
    if (taken[hash]) throw "two spellings share a hash entry";
    taken[hash] = true;
    table.words[hash] = word;
    table.masks[hash] = mask;
    table.slots[hash] = static_cast<std::int8_t>(entry.slot);
    table.slotBits[hash] = entry.slot == kReplyEndSlot ? 0 : std::uint32_t{1} << entry.slot;
    table.keyLengths[hash] = static_cast<std::uint8_t>(entry.keyLength);
  }
  for (bool entryTaken : taken) {
    if (!entryTaken) throw "every entry must hold a spelling";
  }
  return table;
}

constexpr HashTable kHashed = BuildHashTable();

// The first eight bytes of the line at begin, as a little-endian word; bytes beyond the
// text read as zero, a byte no spelling holds.
inline std::uint64_t LineWord(const char* text, std::size_t begin, std::size_t length) {
  std::uint64_t word;
  if (begin + sizeof word <= length) {
    std::memcpy(&word, text + begin, sizeof word);
    return word;
  }
  if (length >= sizeof word) {
    // Near the end: the word that ends with the text, its earlier bytes shifted out.
    std::memcpy(&word, text + length - sizeof word, sizeof word);
    return word >> (8 * (begin + sizeof word - length));
  }
  word = 0;
  std::memcpy(&word, text + begin, length - begin);
  return word;
}

// A state value is a word or two: a plain loop beats a library search set up for long texts.
template <std::size_t N>
bool Contains(const ReplyValue& value, const char (&word)[N]) {
  constexpr std::size_t length = N - 1;
  for (std::size_t i = 0; i + length <= value.length; ++i) {
    if (value.data[i] == word[0] && std::memcmp(value.data + i + 1, word + 1, length - 1) == 0) return true;
  }
  return false;
}

// The line feeds among the (at most sixteen) bytes at block, as a bit mask. Reply lines
// are short: a block at a time costs a fraction of a library search for each line.
// `before` is how many bytes before block may be read (they were scanned already).
inline unsigned LineFeedMask(const char* block, std::size_t size, std::size_t before) {
#if defined(__SSE2__)
  const __m128i lineFeeds = _mm_set1_epi8('\n');
  if (size >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeeds)));
  }
  if (size + before >= 16) {
    // The last few bytes: a load that ends with them, its earlier bytes shifted out.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + size - 16));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeeds))) >> (16 - size);
  }
#else
  (void)before;
#endif
  unsigned mask = 0;
  for (std::size_t i = 0; i < size && i < 16; ++i) mask |= static_cast<unsigned>(block[i] == '\n') << i;
  return mask;
}

// The line feeds among the sixty-four bytes at block, as a bit mask: most of a reply
// goes by in few rounds of the scanning loop.
inline std::uint64_t LineFeedMask64(const char* block) {
#if defined(__SSE2__)
  const __m128i lineFeeds = _mm_set1_epi8('\n');
  const auto part = [&](int index) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * index));
    const unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeeds)));
    return static_cast<std::uint64_t>(found) << (16 * index);
  };
  return part(0) | part(1) | part(2) | part(3);
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>(block[i] == '\n') << i;
  return mask;
#endif
}

// Only lines that begin with the first byte of a spelling need a closer look; one byte
// per entry keeps this table in a few cache lines.
struct LineStartTable {
  bool interesting[256];
};

constexpr LineStartTable BuildLineStarts() {
  LineStartTable table{};
  for (const Entry& entry : kEntries) table.interesting[static_cast<unsigned char>(entry.text[0])] = true;
  return table;
}

constexpr LineStartTable kLineStarts = BuildLineStarts();

}  // namespace

// Records the key that the line [begin, end) begins with, unless an earlier line had it;
// returns whether the line ends a reply.
inline bool ReplyScanner::Record(unsigned entry, const char* text, std::size_t begin, std::size_t end,
                                 std::size_t length) {
  const std::uint32_t bit = kHashed.slotBits[entry];
  if (bit == 0) return true;
  if ((replies_.foundSlots_ & bit) != 0) return false;
  const int slot = kHashed.slots[entry];
  replies_.foundSlots_ |= bit;
  ParsedReplies::Found& found = replies_.found_[slot];
  const std::size_t keyEnd = begin + kHashed.keyLengths[entry];
  found.valueBegin = static_cast<std::uint32_t>(keyEnd + 1);
  found.valueEnd = static_cast<std::uint32_t>(end);
  if (keyEnd == end) [[unlikely]] {
    // A key that ends its line passes over the line feed: its value is the next line.
    // One that ends the text has an empty value.
    if (end < length) {
      valueOnNextLine_ = slot;
      TakeNextLine(text, end + 1, length);
    } else {
      found.valueBegin = static_cast<std::uint32_t>(end);
    }
  }
  return false;
}

// A key that ends its line takes the next line as its value. Its end is looked up once,
// here, so the scanning loop need not watch for it on every line.
void ReplyScanner::TakeNextLine(const char* text, std::size_t from, std::size_t length) {
  const void* lineFeed = std::memchr(text + from, '\n', length - from);
  // Not arrived yet: it stays pending, and the next scan starts by looking again.
  if (lineFeed == nullptr) return;
  replies_.found_[valueOnNextLine_].valueEnd = static_cast<std::uint32_t>(static_cast<const char*>(lineFeed) - text);
  valueOnNextLine_ = -1;
}

// Whether the line [begin, lineFeed), whose first bytes are in word, ends the reply.
// A spelling holds no line feed before its end, so the one compare also rejects a line
// shorter than the spelling: its line feed stands in the way.
[[gnu::always_inline]] inline bool ReplyScanner::EndsReply(const char* text, std::size_t begin,
                                                           std::size_t lineFeed, std::size_t length,
                                                           std::uint64_t word) {
  const unsigned entry = HashOf(word);
  return (word & kHashed.masks[entry]) == kHashed.words[entry] && Record(entry, text, begin, lineFeed, length);
}

// The lines that end at the line feeds of one block's mask, the first beginning at
// `line`, which it advances. With wholeWords, every line has a word's bytes to read at
// its start; otherwise those near the text's end are read with care. Returns whether
// the scan stops here (the cursor then set past the line that stopped it).
template <bool greeting, bool toReplyEnd, bool wholeWords>
[[gnu::always_inline]] inline bool ReplyScanner::ScanBlock(const char* text, std::size_t length,
                                                           std::size_t block, std::uint64_t mask,
                                                           std::size_t& line) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t lineFeed = block + static_cast<unsigned>(__builtin_ctzll(mask));
    const std::size_t begin = line;
    line = lineFeed + 1;
    // An empty line's first byte is the line feed that ends it, so this read is safe.
    if (kLineStarts.interesting[static_cast<unsigned char>(text[begin])]) {
      std::uint64_t word;
      if (wholeWords || begin + sizeof word <= length) {
        std::memcpy(&word, text + begin, sizeof word);
      } else {
        word = LineWord(text, begin, length);
      }
      if (EndsReply(text, begin, lineFeed, length, word) && toReplyEnd) {
        cursor_ = line;
        return true;
      }
    }
    if (greeting && toReplyEnd) {
      cursor_ = line;
      return true;
    }
  }
  return false;
}

template <bool greeting, bool toReplyEnd>
std::size_t ReplyScanner::ScanLines(const char* text, std::size_t length) {
  if (valueOnNextLine_ >= 0) TakeNextLine(text, cursor_, length);
  std::size_t line = cursor_;
  std::size_t block = cursor_;
  // Blocks with a word's bytes after them: no line in them needs a check of where the
  // text ends.
  for (; length - block >= 64 + sizeof(std::uint64_t); block += 64) {
    if (ScanBlock<greeting, toReplyEnd, true>(text, length, block, LineFeedMask64(text + block), line)) {
      return line;
    }
  }
  // The last bytes, fewer than a block and a word. Still sixty-four at a time: when the
  // text is that long, the last block is read as the sixty-four bytes that end the
  // text, its earlier bytes shifted out.
  for (std::size_t step; block < length; block += step) {
    std::uint64_t mask;
    if (length - block >= 64) {
      mask = LineFeedMask64(text + block);
      step = 64;
    } else if (length >= 64) {
      mask = LineFeedMask64(text + length - 64) >> (64 - (length - block));
      step = 64;
    } else {
      mask = LineFeedMask(text + block, length - block, block);
      step = 16;
    }
    if (ScanBlock<greeting, toReplyEnd, false>(text, length, block, mask, line)) return line;
  }
  cursor_ = line;
  return 0;
}

std::size_t ReplyScanner::ScanToReplyEnd(const char* text, std::size_t length, bool greeting) {
  // Nothing new since the last scan: the usual case when a reply is awaited.
  if (cursor_ >= length) return 0;
  return greeting ? ScanLines<true, true>(text, length) : ScanLines<false, true>(text, length);
}

const ParsedReplies& ReplyScanner::Finish(const char* text, std::size_t length) {
  // Rare enough to take a pass of its own: the text ends at its first NUL, so whatever
  // the scan found beyond one must not count.
  if (const void* nul = std::memchr(text, '\0', length); nul != nullptr) [[unlikely]] {
    *this = ReplyScanner();
    return Finish(text, static_cast<std::size_t>(static_cast<const char*>(nul) - text));
  }
  ScanLines<false, false>(text, length);
  if (cursor_ < length) {
    // The last line, without its line feed.
    if (valueOnNextLine_ >= 0) {
      replies_.found_[valueOnNextLine_].valueEnd = static_cast<std::uint32_t>(length);
      valueOnNextLine_ = -1;
    }
    EndsReply(text, cursor_, length, length, LineWord(text, cursor_, length));
    cursor_ = length;
  }
  // A key on the last line with nothing after it has an empty value.
  if (valueOnNextLine_ >= 0) replies_.found_[valueOnNextLine_].valueEnd = replies_.found_[valueOnNextLine_].valueBegin;
  valueOnNextLine_ = -1;

  replies_.text_ = text;
  replies_.textLength_ = length;
  return replies_;
}

std::int32_t ParsedReplies::NumberInFull(ReplyKey key) const { return ParseNumber(ValueAt(key)); }

ParsedReplies ParseReplies(const char* text, std::size_t length) {
  ReplyScanner scanner;
  return scanner.Finish(text, length);
}

std::size_t FindReplyEnd(const char* text, std::size_t length, std::size_t from, bool greeting) {
  return ReplyScanner(from).ScanToReplyEnd(text, length, greeting);
}

std::size_t CutAtCharacterBoundary(const char* text, std::size_t length, std::size_t limit) {
  if (length <= limit) return length;
  // Back up over at most three continuation bytes: no UTF-8 character is longer than four.
  std::size_t cut = limit;
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return limit;  // not UTF-8 anyway
  return cut;
}

std::int32_t ParseNumber(const ReplyValue& value) {
  const char* p = value.data;
  const char* end = value.data + value.length;
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  long long magnitude = 0;
  constexpr long long kBeyondRange = static_cast<long long>(INT32_MAX) + 2;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (magnitude < kBeyondRange) magnitude = magnitude * 10 + (*p - '0');
  }
  long long number = negative ? -magnitude : magnitude;
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(number);
}

std::int32_t NextPlayState(const ParsedReplies& replies, std::int32_t previous) {
  const ReplyValue state = replies.Key(KeyState);
  if (!state.found) return previous == PlayStateNone ? PlayStateUnknown : previous;
  // A server says exactly one of the three words; any other value is searched for them.
  if (state.length == 4 && std::memcmp(state.data, "play", 4) == 0) return PlayStatePlaying;
  if (state.length == 5 && std::memcmp(state.data, "pause", 5) == 0) return PlayStatePaused;
  if (state.length == 4 && std::memcmp(state.data, "stop", 4) == 0) return PlayStateStopped;
  std::int32_t next = previous;
  if (Contains(state, "play")) next = PlayStatePlaying;
  if (Contains(state, "pause")) next = PlayStatePaused;
  if (Contains(state, "stop")) next = PlayStateStopped;
  return next;
}
