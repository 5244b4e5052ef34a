#include "mpd/reply_parser.h"

#include "mpd/play_state.h"

#include <climits>
#include <cstring>
#include <string_view>

namespace {

struct KeySpelling {
  std::string_view text;
  ReplyKey key;
};

// The keys by their first byte, so a line costs one table lookup and at most three
// compares. Every reply line begins with a key; nothing else can match.
struct KeyCandidates {
  KeySpelling spellings[3];
  int count = 0;
};

constexpr auto BuildCandidates() {
  struct Table {
    KeyCandidates byFirstByte[128];
  } table{};
  constexpr KeySpelling all[] = {
      {"file:", KeyFile},     {"Time:", KeyTotalTime}, {"time:", KeyPosition}, {"Title:", KeyTitle},
      {"Artist:", KeyArtist}, {"Genre:", KeyGenre},    {"Album:", KeyAlbum},   {"Date:", KeyDate},
      {"volume:", KeyVolume}, {"audio:", KeyAudio},    {"bitrate:", KeyBitrate}, {"Track:", KeyTrack},
      {"state:", KeyState},
  };
  for (const KeySpelling& spelling : all) {
    KeyCandidates& candidates = table.byFirstByte[static_cast<unsigned char>(spelling.text[0])];
    candidates.spellings[candidates.count++] = spelling;
  }
  return table;
}

constexpr auto kCandidates = BuildCandidates();
constexpr std::string_view kGreeting = "OK MPD ";

bool StartsWith(const char* line, const char* end, std::string_view prefix) {
  return static_cast<std::size_t>(end - line) >= prefix.size() &&
         std::memcmp(line, prefix.data(), prefix.size()) == 0;
}

// The value of a key whose spelling ends at keyEnd: one byte is passed over, whatever it
// is, then the value runs to the next line feed.
ReplyValue ValueAfter(const char* keyEnd, const char* end) {
  ReplyValue value;
  value.found = true;
  if (keyEnd == end) {
    value.data = keyEnd;
    return value;
  }
  const char* begin = keyEnd + 1;
  const char* lineFeed = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
  std::size_t length = static_cast<std::size_t>((lineFeed != nullptr ? lineFeed : end) - begin);
  value.data = begin;
  value.length = CutAtCharacterBoundary(begin, length, kMaxValueBytes);
  return value;
}

bool Contains(const ReplyValue& value, std::string_view word) {
  return std::string_view(value.data, value.length).find(word) != std::string_view::npos;
}

}  // namespace

std::size_t CutAtCharacterBoundary(const char* text, std::size_t length, std::size_t limit) {
  if (length <= limit) return length;
  // Back up over at most three continuation bytes: no UTF-8 character is longer than four.
  std::size_t cut = limit;
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return limit;  // not UTF-8 anyway
  return cut;
}

ParsedReplies ParseReplies(const char* text, std::size_t length) {
  ParsedReplies replies;
  const char* end = text + length;
  for (const char* line = text; line < end;) {
    const char* lineFeed = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    const unsigned char first = static_cast<unsigned char>(*line);
    if (first < 128) {
      const KeyCandidates& candidates = kCandidates.byFirstByte[first];
      for (int i = 0; i < candidates.count; ++i) {
        const KeySpelling& spelling = candidates.spellings[i];
        if (replies.keys[spelling.key].found || !StartsWith(line, end, spelling.text)) continue;
        replies.keys[spelling.key] = ValueAfter(line + spelling.text.size(), end);
        break;
      }
      if (first == 'O' && !replies.greeting.found && StartsWith(line, end, kGreeting)) {
        // The greeting's value starts right after "OK MPD "; ValueAfter passes over the blank.
        replies.greeting = ValueAfter(line + kGreeting.size() - 1, end);
      }
    }
    if (lineFeed == nullptr) break;
    line = lineFeed + 1;
  }
  return replies;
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
  const ReplyValue& state = replies.keys[KeyState];
  if (!state.found) return previous == PlayStateNone ? PlayStateUnknown : previous;
  std::int32_t next = previous;
  if (Contains(state, "play")) next = PlayStatePlaying;
  if (Contains(state, "pause")) next = PlayStatePaused;
  if (Contains(state, "stop")) next = PlayStateStopped;
  return next;
}

std::size_t FindReplyEnd(const char* text, std::size_t length, std::size_t from, bool greeting) {
  const char* end = text + length;
  for (const char* line = text + from; line < end;) {
    const char* lineFeed = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (lineFeed == nullptr) return 0;
    const std::size_t lineLength = static_cast<std::size_t>(lineFeed - line);
    if (greeting || (lineLength == 2 && line[0] == 'O' && line[1] == 'K') ||
        (lineLength >= 3 && std::memcmp(line, "ACK", 3) == 0)) {
      return static_cast<std::size_t>(lineFeed + 1 - text);
    }
    line = lineFeed + 1;
  }
  return 0;
}
