// Texts the host makes for plug-ins: conversion, copies, translation.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/services.h"
#include "platform/talvane/allocator.h"
#include "platform/talvane/runtime.h"
#include "platform/talvane/utf.h"

namespace talvane {
namespace {

// Nearly every text a server sends is ASCII, and most are shorter than 16 bytes, so runs
// of ASCII are widened a block at a time, short tails included: two overlapping loads
// cover 4 to 15 bytes. Each writes at most `left` units from `out`, which the caller has
// room for (a text never has more units than bytes).

constexpr std::uint64_t kHighBits8 = 0x8080808080808080u;
constexpr std::uint32_t kHighBits4 = 0x80808080u;

template <class Word>
Word Load(const unsigned char* bytes) {
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

void Widen8(const unsigned char* bytes, char16_t* out) {
#if defined(__SSE2__)
  const __m128i chunk = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
#else
  for (int k = 0; k < 8; ++k) out[k] = bytes[k];
#endif
}

void Widen4(const unsigned char* bytes, char16_t* out) {
#if defined(__SSE2__)
  const __m128i chunk = _mm_cvtsi32_si128(static_cast<int>(Load<std::uint32_t>(bytes)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
#else
  for (int k = 0; k < 4; ++k) out[k] = bytes[k];
#endif
}

void Widen16(const unsigned char* bytes, char16_t* out) {
#if defined(__SSE2__)
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(chunk, _mm_setzero_si128()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(chunk, _mm_setzero_si128()));
#else
  Widen8(bytes, out);
  Widen8(bytes + 8, out + 8);
#endif
}

bool IsAscii(const unsigned char* bytes, std::size_t length) {
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
  for (; length - i >= 16; i += 16)
    seen = _mm_or_si128(seen, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
  if (i > 0) {
    // The last block may overlap the one before it.
    if (i < length) seen = _mm_or_si128(seen, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + length - 16)));
    return _mm_movemask_epi8(seen) == 0;
  }
#else
  std::uint64_t seen = 0;
  for (; length - i >= 8; i += 8) seen |= Load<std::uint64_t>(bytes + i);
  if (i > 0) {
    if (i < length) seen |= Load<std::uint64_t>(bytes + length - 8);
    return (seen & kHighBits8) == 0;
  }
#endif
  if (length >= 8) return ((Load<std::uint64_t>(bytes) | Load<std::uint64_t>(bytes + length - 8)) & kHighBits8) == 0;
  if (length >= 4) return ((Load<std::uint32_t>(bytes) | Load<std::uint32_t>(bytes + length - 4)) & kHighBits4) == 0;
  unsigned any = 0;
  for (std::size_t k = 0; k < length; ++k) any |= bytes[k];
  return any < 0x80;
}

// Widens the run of ASCII bytes that text begins with (all of it for an ASCII text);
// returns how many bytes that is.
std::size_t WidenAscii(const unsigned char* bytes, std::size_t left, char16_t* out) {
  std::size_t done = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (left - done >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + done));
    // All 16 are stored either way; only the ASCII ones before the first other byte count.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), _mm_unpacklo_epi8(chunk, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done + 8), _mm_unpackhi_epi8(chunk, zero));
    const unsigned others = static_cast<unsigned>(_mm_movemask_epi8(chunk));
    if (others != 0) return done + static_cast<std::size_t>(std::countr_zero(others));
    done += 16;
  }
#else
  while (left - done >= 16 && ((Load<std::uint64_t>(bytes + done) | Load<std::uint64_t>(bytes + done + 8)) &
                               kHighBits8) == 0) {
    Widen8(bytes + done, out + done);
    Widen8(bytes + done + 8, out + done + 8);
    done += 16;
  }
#endif
  const std::size_t rest = left - done;
  const unsigned char* tail = bytes + done;
  if (rest >= 8 && rest < 16 &&
      ((Load<std::uint64_t>(tail) | Load<std::uint64_t>(tail + rest - 8)) & kHighBits8) == 0) {
    Widen8(tail, out + done);
    Widen8(tail + rest - 8, out + done + rest - 8);
    return left;
  }
  if (rest >= 4 && rest < 8 &&
      ((Load<std::uint32_t>(tail) | Load<std::uint32_t>(tail + rest - 4)) & kHighBits4) == 0) {
    Widen4(tail, out + done);
    Widen4(tail + rest - 4, out + done + rest - 4);
    return left;
  }
  // A short tail, or one with other bytes in it: byte by byte up to the first of those.
  while (done < left && bytes[done] < 0x80) {
    out[done] = bytes[done];
    ++done;
  }
  return done;
}

// For a text known to be ASCII: no checks, overlapping blocks for the tail.
void WidenAllAscii(const unsigned char* bytes, std::size_t length, char16_t* out) {
  if (length >= 16) {
    std::size_t done = 0;
    for (; length - done >= 16; done += 16) {
      Widen8(bytes + done, out + done);
      Widen8(bytes + done + 8, out + done + 8);
    }
    if (done < length) {
      Widen8(bytes + length - 16, out + length - 16);
      Widen8(bytes + length - 8, out + length - 8);
    }
  } else if (length >= 8) {
    Widen8(bytes, out);
    Widen8(bytes + length - 8, out + length - 8);
  } else if (length >= 4) {
    Widen4(bytes, out);
    Widen4(bytes + length - 4, out + length - 4);
  } else {
    for (std::size_t k = 0; k < length; ++k) out[k] = bytes[k];
  }
}

}  // namespace

std::size_t DecodeUtf8(const char* text, std::size_t length, char16_t* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  char16_t* next = out;
  std::size_t i = 0;
  while (i < length) {
    unsigned lead = bytes[i];
    if (lead < 0x80) {
      const std::size_t widened = WidenAscii(bytes + i, length - i, next);
      i += widened;
      next += widened;
      continue;
    }
    // The second byte's range excludes overlong forms, surrogates and values beyond
    // U+10FFFF; later continuation bytes are always 80..BF.
    std::size_t needed;
    char32_t point;
    unsigned low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      point = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      *next++ = kReplacementCharacter;
      ++i;
      continue;
    }
    ++i;
    std::size_t taken = 0;
    while (taken < needed && i < length) {
      unsigned byte = bytes[i];
      if (byte < low || byte > high) break;
      low = 0x80;
      high = 0xBF;
      point = (point << 6) | (byte & 0x3F);
      ++i;
      ++taken;
    }
    if (taken < needed) {
      // The byte that broke the sequence starts the next one.
      *next++ = kReplacementCharacter;
    } else if (point >= 0x10000) {
      point -= 0x10000;
      *next++ = static_cast<char16_t>(0xD800 + (point >> 10));
      *next++ = static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    } else {
      *next++ = static_cast<char16_t>(point);
    }
  }
  return static_cast<std::size_t>(next - out);
}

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
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      char32_t point = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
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

namespace {

// A text with other characters than ASCII: a rare case, kept out of the common path.
[[gnu::noinline]] WideChar* DecodeToHost(const char* text, std::size_t length) {
  // Every value a server sends is shorter than this: decoded on the stack and copied
  // into one allocation of exactly its size. A longer text is decoded straight into a
  // block sized from its byte count, an upper bound on its units.
  constexpr std::size_t kScratchUnits = 512;
  if (length <= kScratchUnits) {
    char16_t scratch[kScratchUnits + 1];
    const std::size_t units = talvane::DecodeUtf8(text, length, scratch);
    scratch[units] = 0;
    const std::size_t bytes = (units + 1) * sizeof(char16_t);
    void* wide = talvane::AllocateHostMemory(bytes);
    if (wide != nullptr) std::memcpy(wide, scratch, bytes);
    return static_cast<WideChar*>(wide);
  }
  auto* wide = static_cast<char16_t*>(talvane::AllocateHostMemory((length + 1) * sizeof(char16_t)));
  if (wide == nullptr) return nullptr;
  wide[talvane::DecodeUtf8(text, length, wide)] = 0;
  return reinterpret_cast<WideChar*>(wide);
}

}  // namespace

namespace {

// Any text: the way for one that the short paths below do not take.
[[gnu::noinline]] WideChar* TextToHost(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  if (!talvane::IsAscii(bytes, length)) return DecodeToHost(text, length);
  auto* wide = static_cast<char16_t*>(talvane::AllocateHostMemory((length + 1) * sizeof(char16_t)));
  if (wide == nullptr) return nullptr;
  talvane::WidenAllAscii(bytes, length, wide);
  wide[length] = 0;
  return reinterpret_cast<WideChar*>(wide);
}

// The short paths make no call of their own but tail calls, so that nothing needs saving
// across one: any case they do not finish themselves (a text with other bytes than
// ASCII, no kept block to be had at once) goes whole to TextToHost or DecodeToHost.

// A text of 4 to 31 bytes, the poll's common case: two overlapping blocks of the largest
// width that fits cover it, are tested for other bytes together and, if there are none,
// are widened into a block whose size class the width already tells. Reads only the
// `length` bytes.
template <std::size_t kWidth>
[[gnu::always_inline]] inline WideChar* ShortTextToHost(const char* text, std::size_t length) {
  // Widths 4, 8 and 16 hold lengths 4..7, 8..15 and 16..31, whose (length + 1) units of
  // two bytes fall in one class each.
  constexpr std::uint32_t kClass = kWidth == 4 ? 0 : kWidth == 8 ? 1 : 2;
  static_assert(talvane::host_memory::ClassFor(2 * kWidth + 2) == kClass &&
                talvane::host_memory::ClassFor(4 * kWidth) == kClass);
  using talvane::Load;
  const auto* first = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* last = first + length - kWidth;
  bool ascii;
  if constexpr (kWidth == 16) {
#if defined(__SSE2__)
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
    ascii = _mm_movemask_epi8(_mm_or_si128(head, tail)) == 0;
#else
    ascii = ((Load<std::uint64_t>(first) | Load<std::uint64_t>(first + 8) | Load<std::uint64_t>(last) |
              Load<std::uint64_t>(last + 8)) & talvane::kHighBits8) == 0;
#endif
  } else if constexpr (kWidth == 8) {
    ascii = ((Load<std::uint64_t>(first) | Load<std::uint64_t>(last)) & talvane::kHighBits8) == 0;
  } else {
    ascii = ((Load<std::uint32_t>(first) | Load<std::uint32_t>(last)) & talvane::kHighBits4) == 0;
  }
  if (!ascii) return DecodeToHost(text, length);

  auto* wide = static_cast<char16_t*>(talvane::host_memory::TryTakeInClass<kClass>((length + 1) * sizeof(char16_t)));
  if (wide == nullptr) return TextToHost(text, length);
  char16_t* lastOut = wide + length - kWidth;
  if constexpr (kWidth == 16) {
    talvane::Widen16(first, wide);
    talvane::Widen16(last, lastOut);
  } else if constexpr (kWidth == 8) {
    talvane::Widen8(first, wide);
    talvane::Widen8(last, lastOut);
  } else {
    talvane::Widen4(first, wide);
    talvane::Widen4(last, lastOut);
  }
  wide[length] = 0;
  return reinterpret_cast<WideChar*>(wide);
}

// Up to 3 bytes: the first, middle and last are all of them.
[[gnu::always_inline]] inline WideChar* TinyTextToHost(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const std::size_t middle = length / 2;
  unsigned first = 0, centre = 0, end = 0;
  if (length > 0) {
    first = bytes[0];
    centre = bytes[middle];
    end = bytes[length - 1];
    if ((first | centre | end) >= 0x80) return DecodeToHost(text, length);
  }
  auto* wide = static_cast<char16_t*>(talvane::host_memory::TryTakeInClass<0>((length + 1) * sizeof(char16_t)));
  if (wide == nullptr) return TextToHost(text, length);
  if (length > 0) {
    wide[0] = static_cast<char16_t>(first);
    wide[middle] = static_cast<char16_t>(centre);
    wide[length - 1] = static_cast<char16_t>(end);
  }
  wide[length] = 0;
  return reinterpret_cast<WideChar*>(wide);
}

}  // namespace

// The poll converts seven values with this each time, nearly always ASCII and shorter
// than 32 bytes, which is widened straight into an allocation of its exact size (one
// unit per byte).
WideChar* NarrowToWide(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::strlen(text);
  if (length >= 16) return length < 32 ? ShortTextToHost<16>(text, length) : TextToHost(text, length);
  if (length >= 8) return ShortTextToHost<8>(text, length);
  if (length >= 4) return ShortTextToHost<4>(text, length);
  return TinyTextToHost(text, length);
}

char* WideToNarrow(const WideChar* text) {
  if (text == nullptr) return nullptr;
  std::size_t length = talvane::WideLength(text);
  auto* narrow = static_cast<char*>(talvane::AllocateHostMemory(length * 3 + 1));
  if (narrow == nullptr) return nullptr;
  narrow[talvane::EncodeUtf16(reinterpret_cast<const char16_t*>(text), length, narrow)] = 0;
  return narrow;
}

WideChar* DuplicateText(const WideChar* text) {
  if (text == nullptr) return nullptr;
  std::size_t bytes = (talvane::WideLength(text) + 1) * sizeof(WideChar);
  auto* copy = static_cast<WideChar*>(talvane::AllocateHostMemory(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

// This host ships no translations: every text stands for itself.
const WideChar* TranslateText(const WideChar* text, CTalvanePluginBase*) { return text; }
