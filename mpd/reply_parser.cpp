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

struct Spelling {
  std::uint64_t word = 0;  // the spelling's bytes, little-endian, for one compare
  std::uint64_t mask = 0;
  std::uint8_t length = 0;      // bytes that must match at the line start
  std::uint8_t keyLength = 0;   // where the key ends: one byte more is passed over
  std::int8_t slot = 0;
};

// The spellings by their first byte, so a line costs one lookup and at most three
// compares of one word each.
struct Candidates {
  Spelling spellings[3];
  int count = 0;
};

struct CandidateTable {
  Candidates byFirstByte[256];
};

constexpr Spelling MakeSpelling(std::string_view text, int slot, std::size_t keyLength) {
  Spelling spelling;
  for (std::size_t i = 0; i < text.size(); ++i) {
    spelling.word |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
    spelling.mask |= std::uint64_t{0xFF} << (8 * i);
  }
  spelling.length = static_cast<std::uint8_t>(text.size());
  spelling.keyLength = static_cast<std::uint8_t>(keyLength);
  spelling.slot = static_cast<std::int8_t>(slot);
  return spelling;
}

constexpr CandidateTable BuildCandidates() {
  struct Entry {
    std::string_view text;
    int slot;
  };
  constexpr Entry keys[] = {
      {"file:", KeyFile},     {"Time:", KeyTotalTime}, {"time:", KeyPosition},     {"Title:", KeyTitle},
      {"Artist:", KeyArtist}, {"Genre:", KeyGenre},    {"Album:", KeyAlbum},       {"Date:", KeyDate},
      {"volume:", KeyVolume}, {"audio:", KeyAudio},    {"bitrate:", KeyBitrate},   {"Track:", KeyTrack},
      {"state:", KeyState},
  };
  CandidateTable table{};
  for (const Entry& entry : keys) {
    Candidates& candidates = table.byFirstByte[static_cast<unsigned char>(entry.text[0])];
    candidates.spellings[candidates.count++] = MakeSpelling(entry.text, entry.slot, entry.text.size());
  }
  // The greeting's blank is part of what must match; its value starts right after it.
  Candidates& greeting = table.byFirstByte[static_cast<unsigned char>('O')];
  greeting.spellings[greeting.count++] = MakeSpelling("OK MPD ", kGreetingSlot, 6);
  return table;
}

constexpr CandidateTable kCandidates = BuildCandidates();

// Whether the line [at, lineEnd) begins with the spelling. A spelling has no line
// feed, so it never matches across the end of its line.
inline bool Matches(const Spelling& spelling, const char* at, const char* lineEnd) {
  const std::size_t lineLength = static_cast<std::size_t>(lineEnd - at);
  if (lineLength >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return (word & spelling.mask) == spelling.word;
  }
  if (lineLength < spelling.length) return false;
  for (std::size_t i = 0; i < spelling.length; ++i) {
    if (static_cast<unsigned char>(at[i]) != ((spelling.word >> (8 * i)) & 0xFF)) return false;
  }
  return true;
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

// Only lines that begin with the first byte of a key, of "OK" or of "ACK" need a closer
// look; one byte per entry keeps this table in a few cache lines.
struct LineStartTable {
  bool interesting[256];
};

constexpr LineStartTable BuildLineStarts() {
  LineStartTable table{};
  for (int byte = 0; byte < 256; ++byte) table.interesting[byte] = kCandidates.byFirstByte[byte].count != 0;
  return table;
}

constexpr LineStartTable kLineStarts = BuildLineStarts();

// Every spelling differs from the others in its first and third bytes, so those two
// bytes pick the one spelling a line can begin with, without a search.
constexpr int kHashBits = 4;
constexpr std::uint64_t kHashMultiplier = 0x2790c3f8f1a86a83ULL;

constexpr unsigned HashOf(std::uint64_t word) {
  return static_cast<unsigned>(((word & 0xFF00FF) * kHashMultiplier) >> (64 - kHashBits));
}

struct HashTable {
  Spelling spellings[1 << kHashBits];
};

constexpr HashTable BuildHashTable() {
  HashTable table{};
  // An empty entry matches no line: no masked word is ever non-zero under a zero mask.
  for (Spelling& spelling : table.spellings) spelling.word = 1;
  for (const Candidates& candidates : kCandidates.byFirstByte) {
    for (int i = 0; i < candidates.count; ++i) {
      Spelling& entry = table.spellings[HashOf(candidates.spellings[i].word)];
      if (entry.mask != 0) throw "two spellings share a hash entry";
      entry = candidates.spellings[i];
    }
  }
  return table;
}

constexpr HashTable kHashed = BuildHashTable();

constexpr std::uint64_t kOkLine = 'O' | ('K' << 8) | ('\n' << 16);
constexpr std::uint64_t kAckStart = 'A' | ('C' << 8) | ('K' << 16);

}  // namespace

// Kept out of line: most lines never get here, and the scanning loop stays small.
[[gnu::noinline]] bool ReplyScanner::ScanLine(const char* text, std::size_t begin, std::size_t end) {
  const char* line = text + begin;
  const unsigned char first = static_cast<unsigned char>(*line);
  const Candidates& candidates = kCandidates.byFirstByte[first];
  for (int i = 0; i < candidates.count; ++i) {
    const Spelling& spelling = candidates.spellings[i];
    Found& found = found_[spelling.slot];
    if (found.found || !Matches(spelling, line, text + end)) continue;
    found.found = true;
    found.keyEnd = static_cast<std::uint32_t>(begin + spelling.keyLength);
    found.valueEnd = static_cast<std::uint32_t>(end);
    // A key that ends its line passes over the line feed: its value is the next line.
    if (found.keyEnd == end) valueOnNextLine_ = spelling.slot;
    break;
  }
  const std::size_t length = end - begin;
  if (first == 'O') return length == 2 && line[1] == 'K';
  if (first == 'A') return length >= 3 && line[1] == 'C' && line[2] == 'K';
  return false;
}

// A key that ends its line takes the next line as its value. Its end is looked up once,
// here, so the scanning loop need not watch for it on every line.
void ReplyScanner::TakeNextLine(const char* text, std::size_t from, std::size_t length) {
  const void* lineFeed = std::memchr(text + from, '\n', length - from);
  // Not arrived yet: it stays pending, and the next scan starts by looking again.
  if (lineFeed == nullptr) return;
  found_[valueOnNextLine_].valueEnd = static_cast<std::uint32_t>(static_cast<const char*>(lineFeed) - text);
  valueOnNextLine_ = -1;
}

template <bool greeting, bool toReplyEnd>
std::size_t ReplyScanner::ScanLines(const char* text, std::size_t length) {
  if (valueOnNextLine_ >= 0) TakeNextLine(text, cursor_, length);
  std::size_t line = cursor_;
  for (std::size_t block = cursor_, step; block < length; block += step) {
    std::uint64_t mask;
    if (length - block >= 64) {
      mask = LineFeedMask64(text + block);
      step = 64;
    } else {
      mask = LineFeedMask(text + block, length - block, block);
      step = 16;
    }
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t lineFeed = block + static_cast<std::size_t>(__builtin_ctzll(mask));
      const std::size_t begin = line;
      line = lineFeed + 1;
      // An empty line's first byte is the line feed that ends it, so this read is safe.
      if (kLineStarts.interesting[static_cast<unsigned char>(text[begin])]) {
        bool ended;
        if (begin + sizeof(std::uint64_t) <= length) {
          // A spelling holds no line feed, so one compare of the line's first word also
          // rejects a line shorter than the spelling: the line feed stands in its way.
          std::uint64_t word;
          std::memcpy(&word, text + begin, sizeof word);
          const Spelling& spelling = kHashed.spellings[HashOf(word)];
          if ((word & spelling.mask) == spelling.word && !found_[spelling.slot].found) {
            Found& found = found_[spelling.slot];
            found.found = true;
            found.keyEnd = static_cast<std::uint32_t>(begin + spelling.keyLength);
            found.valueEnd = static_cast<std::uint32_t>(lineFeed);
            if (found.keyEnd == lineFeed) {
              valueOnNextLine_ = spelling.slot;
              TakeNextLine(text, line, length);
            }
          }
          const std::uint64_t start = word & 0xFFFFFF;
          ended = start == kOkLine || start == kAckStart;
        } else {
          ended = ScanLine(text, begin, lineFeed);
          if (valueOnNextLine_ >= 0) TakeNextLine(text, line, length);
        }
        if (toReplyEnd && ended) {
          cursor_ = line;
          return line;
        }
      }
      if (greeting && toReplyEnd) {
        cursor_ = line;
        return line;
      }
    }
  }
  cursor_ = line;
  return 0;
}

std::size_t ReplyScanner::ScanToReplyEnd(const char* text, std::size_t length, bool greeting) {
  return greeting ? ScanLines<true, true>(text, length) : ScanLines<false, true>(text, length);
}

ParsedReplies ReplyScanner::Finish(const char* text, std::size_t length, std::size_t textLength) {
  ScanLines<false, false>(text, length);
  if (cursor_ < length) {
    // The last line, without its line feed.
    if (valueOnNextLine_ >= 0) {
      found_[valueOnNextLine_].valueEnd = static_cast<std::uint32_t>(length);
      valueOnNextLine_ = -1;
    }
    if (kLineStarts.interesting[static_cast<unsigned char>(text[cursor_])]) ScanLine(text, cursor_, length);
    cursor_ = length;
  }
  // A key on the last line with nothing after it has an empty value.
  if (valueOnNextLine_ >= 0) found_[valueOnNextLine_].valueEnd = found_[valueOnNextLine_].keyEnd;
  valueOnNextLine_ = -1;

  // Every slot is written, found or not, so the loop has no branch to mispredict and
  // the result needs no clearing first.
  ParsedReplies replies;
  const auto materialise = [&](const Found& found, ReplyValue& value) {
    // Lines beyond the text (after a NUL) do not count.
    const bool counted = found.found && found.keyEnd <= textLength;
    const std::size_t valueBegin = found.keyEnd + 1 < textLength ? found.keyEnd + 1 : textLength;
    const std::size_t valueEnd = found.valueEnd < textLength ? found.valueEnd : textLength;
    const std::size_t length = counted && valueEnd > valueBegin ? valueEnd - valueBegin : 0;
    value.found = counted;
    value.data = counted ? text + valueBegin : nullptr;
    value.length =
        length <= kMaxValueBytes ? length : CutAtCharacterBoundary(text + valueBegin, length, kMaxValueBytes);
  };
  for (int slot = 0; slot < kReplyKeyCount; ++slot) materialise(found_[slot], replies.keys[slot]);
  materialise(found_[kGreetingSlot], replies.greeting);
  return replies;
}

ParsedReplies ParseReplies(const char* text, std::size_t length) {
  return ReplyScanner().Finish(text, length, length);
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
  // Nearly every value starts with its digits and has fewer than ten: no sign, no room
  // to leave the range, so no checks for either.
  {
    const auto isDigit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
    const char* stop = value.length < 9 ? end : p + 9;
    std::uint32_t number = 0;
    const char* q = p;
    for (; q < stop && isDigit(*q); ++q) number = number * 10 + static_cast<std::uint32_t>(*q - '0');
    if (q != p && (q == end || !isDigit(*q))) return static_cast<std::int32_t>(number);
  }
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
  const ReplyValue& state = replies.keys[KeyState];
  if (!state.found) return previous == PlayStateNone ? PlayStateUnknown : previous;
  std::int32_t next = previous;
  if (Contains(state, "play")) next = PlayStatePlaying;
  if (Contains(state, "pause")) next = PlayStatePaused;
  if (Contains(state, "stop")) next = PlayStateStopped;
  return next;
}
