// UTF-8 and UTF-16 conversion cores. Ill-formed input never stops a conversion: each
// ill-formed sequence (as ReadUtf8Sequence reads them) becomes one U+FFFD.
#pragma once

#include <cstddef>

#include "host/types.h"

namespace talvane {

inline constexpr char16_t kReplacementCharacter = 0xFFFD;

// Writes at most `length` units (a UTF-16 text never has more units than its UTF-8 form
// has bytes); returns how many were written. Reads exactly `length` bytes.
std::size_t DecodeUtf8(const char* text, std::size_t length, char16_t* out);
// Writes at most 3 bytes per unit; returns how many were written.
std::size_t EncodeUtf16(const char16_t* text, std::size_t length, char* out);

inline std::size_t WideLength(const WideChar* text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

}  // namespace talvane
