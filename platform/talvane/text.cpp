// Texts the host makes for plug-ins: conversion, copies, translation.
#include <cstring>
#include <string>

#include "host/services.h"
#include "platform/talvane/allocator.h"
#include "platform/talvane/runtime.h"
#include "platform/talvane/utf.h"

namespace talvane {

// Returns the longest length up to limit that does not split a well-formed character. With
// "Caf\xC3\xA9!" and limit 4, the byte at 4 is the continuation A9, so the cut steps back to 3 and
// drops the whole character. If only continuation bytes precede the limit, the result can be 0.
std::size_t CutAtCharacter(const char* text, std::size_t length, std::size_t limit) {
  if (length <= limit) return length;
  // The byte at the cut is the first one dropped; it can be read because length exceeds limit
  // here.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Needs at least one byte, since the lead is read unchecked. The result holds the bytes consumed,
// the code point and whether the sequence was well formed.
Utf8Sequence ReadUtf8Sequence(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const unsigned lead = bytes[0];
  if (lead < 0x80) return {1, lead, true};
  // The second byte's range excludes overlong forms, surrogates and values beyond
  // U+10FFFF; later continuation bytes are always 80..BF.
  std::size_t needed;
  char32_t point;
  unsigned low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms; they fall to the last
  // branch with stray continuation bytes and F5..FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 3;
    point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 4;
    point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // One byte is consumed even for a fault, so a caller's loop still advances.
    return {1, kReplacementCharacter, false};
  }
  std::size_t taken = 1;
  while (taken < needed && taken < length) {
    const unsigned byte = bytes[taken];
    // The offending byte is not taken, so the caller reads it again as a possible lead. In E2 82
    // 41 the fault covers two bytes and 'A' survives.
    if (byte < low || byte > high) break;
    // The narrowed range applies to the second byte alone.
    low = 0x80;
    high = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 82 to 20AC, in hex.
    point = (point << 6) | (byte & 0x3F);
    ++taken;
  }
  if (taken < needed) return {taken, kReplacementCharacter, false};
  return {taken, point, true};
}

// The caller provides room for length units. That is enough because each sequence yields no more
// units than it has bytes: four bytes make two units, and a fault of one or more bytes makes one.
std::size_t DecodeUtf8(const char* text, std::size_t length, char16_t* out) {
  char16_t* next = out;
  for (std::size_t i = 0; i < length;) {
    // Nearly every byte of a server's reply is ASCII, which stands for itself: this test
    // halves what a poll's conversions cost (bench/run: 2160 instructions a poll without
    // it, 980 with it).
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      *next++ = static_cast<char16_t>(text[i++]);
      continue;
    }
    const Utf8Sequence sequence = ReadUtf8Sequence(text + i, length - i);
    i += sequence.length;
    if (sequence.code >= 0x10000) {
      // U+1F3B5 leaves F3B5 here; its top bits 3C give D83C and its low ten bits 3B5 give DFB5.
      const char32_t above = sequence.code - 0x10000;
      *next++ = static_cast<char16_t>(0xD800 + (above >> 10));
      *next++ = static_cast<char16_t>(0xDC00 + (above & 0x3FF));
    } else {
      *next++ = static_cast<char16_t>(sequence.code);
    }
  }
  return static_cast<std::size_t>(next - out);
}

// The caller provides room for length * 3 bytes. A unit outside a pair takes at most three, and a
// pair takes four for its two units.
std::size_t EncodeUtf16(const char16_t* text, std::size_t length, char* out) {
  char* next = out;
  for (std::size_t i = 0; i < length; ++i) {
    char32_t unit = text[i];
    if (unit < 0x80) {
      *next++ = static_cast<char>(unit);
      continue;
    }
    if (unit < 0x800) {
      *next++ = static_cast<char>(0xC0 | (unit >> 6));
      *next++ = static_cast<char>(0x80 | (unit & 0x3F));
      continue;
    }
    // The bound is tested before the next unit is read, so a high surrogate at the end falls
    // through to the replacement below.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      char32_t point = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // Skips the low surrogate, which would otherwise be encoded again as a lone one.
      ++i;
      *next++ = static_cast<char>(0xF0 | (point >> 18));
      *next++ = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      *next++ = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *next++ = static_cast<char>(0x80 | (point & 0x3F));
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = kReplacementCharacter;  // a lone surrogate
    *next++ = static_cast<char>(0xE0 | (unit >> 12));
    *next++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    *next++ = static_cast<char>(0x80 | (unit & 0x3F));
  }
  return static_cast<std::size_t>(next - out);
}

std::u16string Utf8ToUtf16(const std::string& text) {
  // Allocates the worst case and then shrinks to what was written, so the text is decoded only
  // once.
  std::u16string result(text.size(), u'\0');
  result.resize(DecodeUtf8(text.data(), text.size(), result.data()));
  return result;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string result(text.size() * 3, '\0');
  result.resize(EncodeUtf16(text.data(), text.size(), result.data()));
  return result;
}

}  // namespace talvane

// Reads the text up to its NUL and no further.
WideChar* NarrowToWide(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  // Sized from the byte count, which no text's count of units exceeds.
  auto* wide = static_cast<char16_t*>(talvane::AllocateHostMemory((length + 1) * sizeof(char16_t)));
  // A failed allocation gives null, just as null input does, so a caller that passed a text must
  // check the result too.
  if (wide == nullptr) return nullptr;
  wide[talvane::DecodeUtf8(text, length, wide)] = 0;
  return reinterpret_cast<WideChar*>(wide);
}

// The result is a new block that the caller releases with FreeHostMemory.
char* WideToNarrow(const WideChar* text) {
  if (text == nullptr) return nullptr;
  std::size_t length = talvane::WideLength(text);
  auto* narrow = static_cast<char*>(talvane::AllocateHostMemory(length * 3 + 1));
  if (narrow == nullptr) return nullptr;
  narrow[talvane::EncodeUtf16(reinterpret_cast<const char16_t*>(text), length, narrow)] = 0;
  return narrow;
}

// Units are copied without conversion, so a lone surrogate stays as it is.
WideChar* DuplicateText(const WideChar* text) {
  if (text == nullptr) return nullptr;
  // The extra unit makes the copy below include the terminator.
  std::size_t bytes = (talvane::WideLength(text) + 1) * sizeof(WideChar);
  auto* copy = static_cast<WideChar*>(talvane::AllocateHostMemory(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

// This host ships no translations: every text stands for itself.
const WideChar* TranslateText(const WideChar* text, CTalvanePluginBase*) { return text; }
