// One UTF-8 sequence of a text, for the program's text helpers: what each one is made of
// decides how it is escaped, quoted or counted in columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace talvane::cli {

// The length of the valid UTF-8 sequence at text[at], or 0 when it is not one (a stray
// byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF); *code, when
// given, gets the code point of a valid one.
inline std::size_t Utf8SequenceLength(const std::string& text, std::size_t at,
                                      char32_t* code = nullptr) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length;
  std::uint32_t low = 0;
  if (lead < 0x80) {
    if (code != nullptr) *code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, low = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, low = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, low = 0x10000;
  else return 0;
  if (at + length > text.size()) return 0;
  std::uint32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
  if (point < low || point > 0x10FFFF || surrogate) return 0;
  if (code != nullptr) *code = point;
  return length;
}

}  // namespace talvane::cli
