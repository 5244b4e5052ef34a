// UTF-8 and UTF-16 conversion, the host's texts and the allocator that counts them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/services.h"
#include "platform/talvane/runtime.h"

namespace {

using talvane::HostAllocationCounts;
using talvane::Utf16ToUtf8;
using talvane::Utf8ToUtf16;

// The count is a difference, so a test compares two readings and whatever else is still held
// cancels out.
std::uint64_t LiveHostTexts() {
  auto counts = HostAllocationCounts();
  return counts.allocations - counts.releases;
}

struct Utf8Case {
  const char* label;
  // Sized strings compare by length, so a row built with an explicit length can hold a NUL in its
  // middle.
  std::string utf8;
  std::u16string utf16;
};

// The number of U+FFFD in a row shows how far one fault reaches. A sequence that starts well and
// breaks off is a single fault for all its accepted bytes, so E2 82 before 'A' gives one. A second
// byte outside its lead's range leaves the lead a fault by itself and is then read afresh, so E0
// 80 80 gives three.
TEST(Utf8ToUtf16, WellFormedAndIllFormedInput) {
  // The literal "a\x80" "b" is split because a hex escape takes every hex digit that follows, and
  // b is one.
  const Utf8Case cases[] = {
      {"empty", "", u""},
      {"ascii", "MPD 0.23.5", u"MPD 0.23.5"},
      {"two-byte", "Caf\xC3\xA9", u"Caf\u00E9"},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte gives a surrogate pair", "\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"lone continuation byte", "a\x80" "b", u"a\uFFFD" "b"},
      {"truncated two-byte at the end", "a\xC3", u"a\uFFFD"},
      {"truncated three-byte keeps the next byte", "\xE2\x82" "A", u"\uFFFD" "A"},
      {"overlong slash C0 AF is two faults", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three-byte E0 80 80", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate ED A0 80", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F5 and FF are never lead bytes", "\xF5\xFF", u"\uFFFD\uFFFD"},
      {"four-byte cut by ASCII", "\xF0\x9F\x8E" "x", u"\uFFFD" "x"},
      {"embedded NUL is a character of a sized text", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Utf8ToUtf16(row.utf8), row.utf16);
  }
}

struct Utf16Case {
  const char* label;
  std::u16string utf16;
  std::string utf8;
};

// A surrogate without its partner becomes EF BF BD, the UTF-8 form of U+FFFD, and leaves its
// neighbour to be read by itself.
TEST(Utf16ToUtf8, PairsAndLoneSurrogates) {
  const Utf16Case cases[] = {
      {"ascii", u"status", "status"},
      {"two-byte", u"\u00E9", "\xC3\xA9"},
      {"three-byte", u"\uFFFD", "\xEF\xBF\xBD"},
      {"pair", u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},
      {"lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate", std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
      {"high surrogate at the end", std::u16string(1, char16_t(0xDBFF)), "\xEF\xBF\xBD"},
      {"reversed pair is two faults", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Utf16ToUtf8(row.utf16), row.utf8);
  }
}

TEST(HostTexts, ConversionsStopAtTheFirstNul) {
  // The bytes after the NUL would decode to something else were they read.
  const char narrow[] = "ab\0\xC3\xA9";
  WideChar* wide = NarrowToWide(narrow);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide)), u"ab");
  FreeHostMemory(wide);

  // A truncated sequence right before the NUL: the NUL ends the text, it is not taken as
  // a continuation byte.
  const char cut[] = "x\xE2\x82\0\x82";
  wide = NarrowToWide(cut);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide)), u"x\uFFFD");
  FreeHostMemory(wide);

  // D83C and DFB5 would make U+1F3B5 if they were adjacent. The 0 between them ends the text after
  // two units, which leaves the high surrogate alone.
  const WideChar pair[] = {WIDE_TEXT('a'), 0xD83C, 0, 0xDFB5, 0};
  char* back = WideToNarrow(pair);
  EXPECT_STREQ(back, "a\xEF\xBF\xBD");
  FreeHostMemory(back);
}

TEST(HostTexts, CopiesAreNewAndNullStaysNull) {
  const WideChar* original = WIDE_TEXT("Unknown artist");
  WideChar* copy = DuplicateText(original);
  // This compares addresses, not contents: the copy needs memory of its own, since it is freed
  // below.
  ASSERT_NE(copy, original);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(copy)), u"Unknown artist");
  FreeHostMemory(copy);

  EXPECT_EQ(NarrowToWide(nullptr), nullptr);
  EXPECT_EQ(WideToNarrow(nullptr), nullptr);
  EXPECT_EQ(DuplicateText(nullptr), nullptr);
  FreeHostMemory(nullptr);  // no-op, not counted

  const WideChar* label = WIDE_TEXT("Lirvo MPD connection");
  // The same pointer comes back rather than a copy, so the result must not be passed to
  // FreeHostMemory.
  EXPECT_EQ(TranslateText(label, nullptr), label);
}

TEST(HostTexts, EveryTextIsCountedOnceEachWay) {
  const auto before = HostAllocationCounts();
  const std::uint64_t liveBefore = LiveHostTexts();

  WideChar* wide = NarrowToWide("Artist");
  char* narrow = WideToNarrow(wide);
  WideChar* copy = DuplicateText(wide);
  // An empty text still takes a block for its terminator, so it counts as the fourth allocation
  // and needs its own release.
  WideChar* empty = NarrowToWide("");
  const auto during = HostAllocationCounts();
  EXPECT_EQ(during.allocations - before.allocations, 4u);
  EXPECT_EQ(during.releases, before.releases);
  EXPECT_EQ(LiveHostTexts(), liveBefore + 4);

  FreeHostMemory(wide);
  FreeHostMemory(narrow);
  FreeHostMemory(copy);
  FreeHostMemory(empty);
  FreeHostMemory(nullptr);
  const auto after = HostAllocationCounts();
  EXPECT_EQ(after.releases - before.releases, 4u);
  EXPECT_EQ(LiveHostTexts(), liveBefore);
}

TEST(HostTexts, LongMultiByteTextRoundTrips) {
  std::string value;
  // Each round adds 2 + 3 + 4 bytes, or 1 + 1 + 2 units, for 1800 bytes and 800 units in all. The
  // wide block has room for 1801 units and the narrow one for 2401 bytes, so both results end well
  // before their blocks do.
  for (int i = 0; i < 200; ++i) value += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5";
  WideChar* wide = NarrowToWide(value.c_str());
  char* back = WideToNarrow(wide);
  EXPECT_EQ(std::string(back), value);
  FreeHostMemory(wide);
  FreeHostMemory(back);
}

}  // namespace
