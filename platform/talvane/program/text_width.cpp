#include "platform/talvane/program/text_width.h"

#include <algorithm>
#include <iterator>

#include "platform/talvane/program/text_width_table.h"
#include "platform/talvane/runtime.h"

namespace talvane::cli {
namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026, one column

template <std::size_t N>
bool InRanges(const CodeRange (&ranges)[N], char32_t code) {
  const auto startsAfter = [](char32_t value, const CodeRange& range) { return value < range.first; };
  const CodeRange* after = std::upper_bound(std::begin(ranges), std::end(ranges), code, startsAfter);
  return after != std::begin(ranges) && code <= std::prev(after)->last;
}

// The sequence at text[at]: its length in bytes (a stray byte is one) and its columns.
std::size_t Measure(const std::string& text, std::size_t at, int* columns) {
  const Utf8Sequence sequence = ReadUtf8Sequence(text.data() + at, text.size() - at);
  if (!sequence.wellFormed) {
    *columns = 1;
    return 1;
  }
  *columns = CodeColumns(sequence.code);
  return sequence.length;
}

}  // namespace

int CodeColumns(char32_t code) {
  // The printable ASCII range first: nearly every character of a report.
  if (code >= 0x20 && code < 0x7F) return 1;
  if (InRanges(kZeroWidthRanges, code)) return 0;
  return InRanges(kWideRanges, code) ? 2 : 1;
}

int TextColumns(const std::string& text) {
  int total = 0;
  for (std::size_t at = 0; at < text.size();) {
    int columns;
    at += Measure(text, at, &columns);
    total += columns;
  }
  return total;
}

std::string FitToColumns(const std::string& line, int columns) {
  if (columns < 1) return {};
  if (TextColumns(line) <= columns) return line;
  const int room = columns - 1;  // the ellipsis takes the last column
  int used = 0;
  std::size_t end = 0;  // the bytes of the whole characters that fit
  for (std::size_t at = 0; at < line.size();) {
    int width;
    const std::size_t length = Measure(line, at, &width);
    if (used + width > room) break;
    used += width;
    at += length;
    end = at;
  }
  return line.substr(0, end) + kEllipsis;
}

}  // namespace talvane::cli
