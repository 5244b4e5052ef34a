// What the lines of an MPD server's replies look like: the greeting, a reply's end, an
// error line and its parts, a line's end, and the state line of a status. Header-only,
// so that the plug-in and the stand-in host read the wire by one set of rules and
// neither sees the other.
#pragma once

#include <cstddef>
#include <string_view>

namespace wire {

inline constexpr std::string_view kGreeting = "OK MPD ";
inline constexpr std::string_view kReplyEnd = "OK";
// Any line that begins so is an error line, as libmpdclient takes it, whatever follows.
inline constexpr std::string_view kErrorLine = "ACK";
inline constexpr std::string_view kStateKey = "state:";
// The command whose refusal is a refused password.
inline constexpr std::string_view kPasswordCommand = "password";
// The codes of the server's errors that a poll or a playback command meets.
inline constexpr long kBadArgument = 2, kNoPermission = 4, kUnknownCommand = 5, kNotPlaying = 55;

// A line's length without the carriage return of a peer that ends its lines with CR LF,
// as many line protocols do: that byte is part of the line end, not of the line.
constexpr std::size_t WithoutCarriageReturn(const char* line, std::size_t length) {
  return length > 0 && line[length - 1] == '\r' ? length - 1 : length;
}

// A line from its first byte to its line feed (not included), without its line end.
constexpr std::string_view Line(const char* begin, std::size_t length) {
  return std::string_view(begin, WithoutCarriageReturn(begin, length));
}

constexpr bool StartsWith(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

constexpr bool IsGreeting(std::string_view line) { return StartsWith(line, kGreeting); }
// Whether the bytes of a first line that has not ended may still become a greeting: they
// are the greeting's start, or begin with all of it.
constexpr bool MayBeGreeting(std::string_view start) {
  const std::size_t compared = start.size() < kGreeting.size() ? start.size() : kGreeting.size();
  return start.substr(0, compared) == kGreeting.substr(0, compared);
}
constexpr bool EndsReply(std::string_view line) { return line == kReplyEnd; }
constexpr bool IsErrorLine(std::string_view line) { return StartsWith(line, kErrorLine); }
constexpr bool IsStateLine(std::string_view line) { return StartsWith(line, kStateKey); }

// An error line's parts, "ACK [code@position] {command} message", read as libmpdclient
// reads them: a code or position with no digits is 0; a part that is missing leaves what
// follows unread, so a line of another form is still an error line, with code -1.
struct ErrorLine {
  long code = -1;
  long position = -1;
  std::string_view command;
  std::string_view message;
};

namespace detail {

// The number whose digits begin at `at`, and where they end.
constexpr long Number(std::string_view line, std::size_t* at) {
  long number = 0;
  bool negative = false;
  while (*at < line.size() && (line[*at] == ' ' || line[*at] == '\t')) ++*at;
  if (*at < line.size() && (line[*at] == '-' || line[*at] == '+')) negative = line[(*at)++] == '-';
  // Digits past the range keep the number there, rather than wrapping it.
  constexpr long kLargest = 1000000000;
  for (; *at < line.size() && line[*at] >= '0' && line[*at] <= '9'; ++*at) {
    if (number < kLargest) number = number * 10 + (line[*at] - '0');
  }
  return negative ? -number : number;
}

}  // namespace detail

constexpr ErrorLine ParseErrorLine(std::string_view line) {
  ErrorLine error;
  if (!IsErrorLine(line)) return error;
  const std::size_t open = line.find('[');
  if (open == std::string_view::npos) return error;
  const std::size_t close = line.find(']', open);
  if (close == std::string_view::npos) return error;
  std::size_t at = open + 1;
  error.code = detail::Number(line, &at);
  if (at < close && line[at] == '@') {
    ++at;
    error.position = detail::Number(line, &at);
  } else {
    error.position = 0;
  }
  const std::size_t first = line.find('{', close);
  const std::size_t last = first == std::string_view::npos ? first : line.find('}', first);
  if (last == std::string_view::npos) return error;
  error.command = line.substr(first + 1, last - first - 1);
  std::size_t message = last + 1;
  if (message < line.size() && line[message] == ' ') ++message;
  error.message = line.substr(message);
  return error;
}

// Whether an error line refuses the password: it names the password command.
constexpr bool RefusesPassword(std::string_view errorLine) {
  return ParseErrorLine(errorLine).command == kPasswordCommand;
}

}  // namespace wire
