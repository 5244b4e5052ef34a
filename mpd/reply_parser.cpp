#include "mpd/reply_parser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <string_view>

#include "lirvo/records.h"
#include "wire/lines.h"

namespace {

using wire::WithoutCarriageReturn;

// The value that begins at `begin` runs to the end of its line, which is `lineEnd` when
// it begins before that. It may begin on the line after its key, when the key ended its
// line; or at the text's end, when nothing follows.
ReplyValue ValueFrom(const char* text, std::size_t length, std::size_t begin, std::size_t lineEnd) {
  if (begin > length) begin = length;
  std::size_t end = lineEnd;
  if (begin > lineEnd) {
    const void* lineFeed = std::memchr(text + begin, '\n', length - begin);
    end = lineFeed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - text) : length;
  }
  const std::size_t valueLength = WithoutCarriageReturn(text + begin, end - begin);
  return {text + begin, CutAtCharacterBoundary(text + begin, valueLength, kMaxValueBytes), true, valueLength};
}

}  // namespace

ParsedReplies ParseReplies(const char* text, std::size_t length) {
  if (const void* nul = std::memchr(text, '\0', length); nul != nullptr) {
    length = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
  }

  ParsedReplies replies;
  std::size_t next = 0;
  for (std::size_t begin = 0; begin < length; begin = next) {
    const void* lineFeed = std::memchr(text + begin, '\n', length - begin);
    const std::size_t end = lineFeed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - text) : length;
    next = end + 1;
    const std::string_view line = wire::Line(text + begin, end - begin);

    if (wire::IsGreeting(line)) {
      if (!replies.greeting_.found) replies.greeting_ = ValueFrom(text, length, begin + wire::kGreeting.size(), end);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    for (const ReplyKeyRow& row : kReplyKeys) {
      if (row.name != name) continue;
      // The byte after the colon is passed over, whatever it is.
      if (!replies.keys_[row.key].found) replies.keys_[row.key] = ValueFrom(text, length, begin + colon + 2, end);
      break;
    }
  }
  return replies;
}

ParsedReplies ParseStatusAndSong(const char* text, std::size_t statusBegin, std::size_t songBegin,
                                 std::size_t songEnd) {
  const ParsedReplies status = ParseReplies(text + statusBegin, songBegin - statusBegin);
  const ParsedReplies song = ParseReplies(text + songBegin, songEnd - songBegin);
  ParsedReplies replies;
  for (const ReplyKeyRow& row : kReplyKeys) {
    replies.keys_[row.key] = (row.reply == ReplyOf::Status ? status : song).Key(row.key);
  }
  return replies;
}

std::size_t ReplyScanner::ScanToReplyEnd(const char* text, std::size_t length, bool greeting) {
  while (cursor_ < length) {
    // What was looked at of an unfinished line holds no line feed: a long line that comes
    // in many pieces is looked at once, not again from its start at every piece.
    const std::size_t from = std::max(cursor_, searched_);
    const void* lineFeed = std::memchr(text + from, '\n', length - from);
    // The rest of the line has not arrived yet: it is read whole at the next call.
    if (lineFeed == nullptr) {
      searched_ = length;
      return 0;
    }
    const std::size_t begin = cursor_;
    cursor_ = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - text) + 1;
    // A reply closes with "OK" on its own line, or is one error line instead.
    const std::string_view line = wire::Line(text + begin, cursor_ - 1 - begin);
    refused_ = !greeting && wire::IsErrorLine(line);
    if (greeting || refused_ || wire::EndsReply(line)) return cursor_;
  }
  return 0;
}

bool MayBeGreeting(const char* text, std::size_t length) { return wire::MayBeGreeting(std::string_view(text, length)); }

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
  // Digits beyond the range only have to keep the number beyond it.
  constexpr long long kBeyondRange = static_cast<long long>(INT32_MAX) + 2;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (magnitude < kBeyondRange) magnitude = magnitude * 10 + (*p - '0');
  }
  const long long number = negative ? -magnitude : magnitude;
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(number);
}

std::int32_t NextPlayState(const ParsedReplies& replies, std::int32_t previous) {
  const ReplyValue state = replies.Key(KeyState);
  if (!state.found) return previous == PlayStateNone ? PlayStateUnknown : previous;
  // A server says exactly one of the three words; any other value is searched for them,
  // the later word winning.
  const std::string_view value(state.data, state.length);
  std::int32_t next = previous;
  if (value.find("play") != std::string_view::npos) next = PlayStatePlaying;
  if (value.find("pause") != std::string_view::npos) next = PlayStatePaused;
  if (value.find("stop") != std::string_view::npos) next = PlayStateStopped;
  return next;
}
