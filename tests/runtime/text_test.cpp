// UTF-8 and UTF-16 conversion, the host's texts and the allocator that counts them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/services.h"
#include "platform/talvane/runtime.h"

namespace {

using talvane::HostAllocationCounts;
using talvane::Utf16ToUtf8;
using talvane::Utf8ToUtf16;

std::uint64_t LiveHostTexts() {
  auto counts = HostAllocationCounts();
  return counts.allocations - counts.releases;
}

struct Utf8Case {
  const char* label;
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf8ToUtf16, WellFormedAndIllFormedInput) {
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

// One sequence read out of exactly the bytes it is given, in memory of its own, so that
// a read past them is caught by the address sanitizer.
TEST(ReadUtf8Sequence, LengthCodeAndFormOfTheFirstSequence) {
  const struct {
    const char* label;
    std::string bytes;  // all of them are given
    std::size_t length;
    char32_t code;
    bool wellFormed;
  } cases[] = {
      {"ascii takes one byte of those given", "Ab", 1, U'A', true},
      {"NUL is a character", std::string(1, '\0'), 1, 0, true},
      {"two-byte", "\xC3\xA9", 2, 0xE9, true},
      {"three-byte", "\xE2\x82\xAC", 3, 0x20AC, true},
      {"four-byte", "\xF0\x9F\x8E\xB5", 4, 0x1F3B5, true},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF, true},
      {"lowest three-byte", "\xE0\xA0\x80", 3, 0x800, true},
      {"lowest four-byte", "\xF0\x90\x80\x80", 4, 0x10000, true},
      {"stray continuation byte", "\x80", 1, 0xFFFD, false},
      {"C0 is never a lead", "\xC0\xAF", 1, 0xFFFD, false},
      {"F5 is never a lead", "\xF5\x80", 1, 0xFFFD, false},
      {"overlong three-byte stops at its second byte", "\xE0\x80\x80", 1, 0xFFFD, false},
      {"surrogate stops at its second byte", "\xED\xA0\x80", 1, 0xFFFD, false},
      {"beyond U+10FFFF stops at its second byte", "\xF4\x90\x80\x80", 1, 0xFFFD, false},
      {"cut by the end of the bytes given", "\xE2\x82", 2, 0xFFFD, false},
      {"four-byte cut by the end after three", "\xF0\x9F\x8E", 3, 0xFFFD, false},
      {"cut by a byte that starts the next", "\xE2\x82" "A", 2, 0xFFFD, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    const std::vector<char> bytes(row.bytes.begin(), row.bytes.end());
    const talvane::Utf8Sequence sequence = talvane::ReadUtf8Sequence(bytes.data(), bytes.size());
    EXPECT_EQ(sequence.length, row.length);
    EXPECT_EQ(static_cast<std::uint32_t>(sequence.code), static_cast<std::uint32_t>(row.code));
    EXPECT_EQ(sequence.wellFormed, row.wellFormed);
  }
}

struct Utf16Case {
  const char* label;
  std::u16string utf16;
  std::string utf8;
};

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

  const WideChar pair[] = {WIDE_TEXT('a'), 0xD83C, 0, 0xDFB5, 0};
  char* back = WideToNarrow(pair);
  EXPECT_STREQ(back, "a\xEF\xBF\xBD");
  FreeHostMemory(back);
}

TEST(HostTexts, CopiesAreNewAndNullStaysNull) {
  const WideChar* original = WIDE_TEXT("Unknown artist");
  WideChar* copy = DuplicateText(original);
  ASSERT_NE(copy, original);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(copy)), u"Unknown artist");
  FreeHostMemory(copy);

  EXPECT_EQ(NarrowToWide(nullptr), nullptr);
  EXPECT_EQ(WideToNarrow(nullptr), nullptr);
  EXPECT_EQ(DuplicateText(nullptr), nullptr);
  FreeHostMemory(nullptr);  // no-op, not counted

  const WideChar* label = WIDE_TEXT("Lirvo MPD connection");
  EXPECT_EQ(TranslateText(label, nullptr), label);
}

TEST(HostTexts, EveryTextIsCountedOnceEachWay) {
  const auto before = HostAllocationCounts();
  const std::uint64_t liveBefore = LiveHostTexts();

  WideChar* wide = NarrowToWide("Artist");
  char* narrow = WideToNarrow(wide);
  WideChar* copy = DuplicateText(wide);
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

// A run of ASCII of any length before or after another sequence must come out whole and
// in place, through both conversions: an ASCII byte is never taken into the sequence
// beside it, nor lost after a fault.
TEST(Utf8ToUtf16, AsciiRunsOfEveryLengthAroundOtherSequences) {
  struct Piece {
    const char* label;
    std::string utf8;
    std::u16string utf16;
  };
  const Piece pieces[] = {
      {"nothing", "", u""},
      {"two-byte", "\xC3\xA9", u"\u00E9"},
      {"four-byte", "\xF0\x9F\x8E\xB5", u"\U0001F3B5"},
      {"lone continuation byte", "\x80", u"\uFFFD"},
      {"truncated lead", "\xE2\x82", u"\uFFFD"},
      {"DEL and a control character stay ASCII", "\x7F\x01", u"\u007F\u0001"},
  };
  auto ascii = [](std::size_t count, int seed) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += static_cast<char>(1 + (seed + i * 7) % 127);
    return text;
  };
  auto widened = [](const std::string& text) { return std::u16string(text.begin(), text.end()); };
  for (const Piece& piece : pieces) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33}) {
        SCOPED_TRACE(std::string(piece.label) + ", " + std::to_string(before) + " ASCII bytes before, " +
                     std::to_string(after) + " after");
        const std::string head = ascii(before, 3), tail = ascii(after, 11);
        const std::u16string expected = widened(head) + piece.utf16 + widened(tail);
        EXPECT_EQ(Utf8ToUtf16(head + piece.utf8 + tail), expected);
        WideChar* host = NarrowToWide((head + piece.utf8 + tail).c_str());
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(host)), expected);
        FreeHostMemory(host);
      }
    }
  }
}

TEST(HostTexts, NarrowToWideOfShortAndLongTexts) {
  // From nothing to far longer than any value a server sends, with a multi-byte
  // character at the very end, where a text sized too short would lose it.
  for (std::size_t length : {0, 1, 15, 16, 255, 511, 512, 513, 600, 4096}) {
    for (bool multiByte : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (multiByte ? " bytes ending in a two-byte character" : " ASCII bytes"));
      std::string text(length, 'x');
      if (multiByte && length >= 2) text.replace(length - 2, 2, "\xC3\xA9");
      WideChar* wide = NarrowToWide(text.c_str());
      ASSERT_NE(wide, nullptr);
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide)), Utf8ToUtf16(text));
      FreeHostMemory(wide);
    }
  }
}

TEST(HostTexts, MemoryInUseFollowsTheLiveTextsAndComesBackWhenAllAreReleased) {
  // Many texts of many sizes alive at once, then all released: memory still held after
  // that would creep over a run, however many texts come and go.
  const std::uint64_t liveBefore = LiveHostTexts();
  const std::size_t inUseBefore = talvane::HostMemoryInUse();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<WideChar*> texts;
    std::size_t asked = 0;
    for (int i = 0; i < 4000; ++i) {
      std::string value(static_cast<std::size_t>(1 + (i * 37) % 3000), static_cast<char>('a' + i % 26));
      texts.push_back(NarrowToWide(value.c_str()));
      ASSERT_NE(texts.back(), nullptr);
      asked += (value.size() + 1) * sizeof(WideChar);
    }
    EXPECT_GE(talvane::HostMemoryInUse() - inUseBefore, asked) << "each text holds at least its units and its NUL";
    for (WideChar* text : texts) FreeHostMemory(text);
    EXPECT_EQ(talvane::HostMemoryInUse(), inUseBefore);
    EXPECT_EQ(LiveHostTexts(), liveBefore);
  }
}

TEST(HostTexts, TextsMadeAndReleasedOnManyThreads) {
  // Each thread makes texts, and releases half of its own and half made by its
  // neighbour, so blocks move between threads as they do between a plug-in's worker and
  // the tracker. A text that two owners were handed shows up as a changed text.
  constexpr int kThreads = 4, kTexts = 3000;
  const std::uint64_t liveBefore = LiveHostTexts();
  std::vector<std::vector<WideChar*>> made(kThreads);
  auto value = [](int thread, int i) {
    return std::string(static_cast<std::size_t>(1 + (i * 13 + thread) % 200), static_cast<char>('A' + thread)) +
           std::to_string(i);
  };
  auto run = [&](auto work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& thread : threads) thread.join();
  };
  run([&](int t) {
    for (int i = 0; i < kTexts; ++i) {
      made[t].push_back(NarrowToWide(value(t, i).c_str()));
      if (i % 2 == 1) {  // one of its own, made a moment ago, goes straight back
        WideChar*& text = made[t][static_cast<std::size_t>(i - 1)];
        EXPECT_EQ(Utf16ToUtf8(reinterpret_cast<const char16_t*>(text)), value(t, i - 1));
        FreeHostMemory(text);
        text = nullptr;
      }
    }
  });
  run([&](int t) {
    const int neighbour = (t + 1) % kThreads;
    for (int i = 1; i < kTexts; i += 2) {
      WideChar* text = made[neighbour][static_cast<std::size_t>(i)];
      EXPECT_EQ(Utf16ToUtf8(reinterpret_cast<const char16_t*>(text)), value(neighbour, i));
      FreeHostMemory(text);
    }
  });
  EXPECT_EQ(LiveHostTexts(), liveBefore);
}

TEST(HostTextsDeathTest, ReleasingATextTwiceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WideChar* text = NarrowToWide("twice");
        FreeHostMemory(text);
        FreeHostMemory(text);
      },
      "");
}

TEST(HostTextsDeathTest, ReleasingMemoryTheHostNeverHandedOutStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Memory of the plug-in's own, with zeros where a host block would have its header.
  alignas(16) static unsigned char notTheHosts[64] = {};
  EXPECT_DEATH(FreeHostMemory(notTheHosts + 32), "");
}

TEST(HostTexts, LongMultiByteTextRoundTrips) {
  std::string value;
  for (int i = 0; i < 200; ++i) value += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5";
  WideChar* wide = NarrowToWide(value.c_str());
  char* back = WideToNarrow(wide);
  EXPECT_EQ(std::string(back), value);
  FreeHostMemory(wide);
  FreeHostMemory(back);
}

}  // namespace

TEST(CutAtCharacter, NeverEndsInsideACharacter) {
  struct Row {
    const char* label;
    std::string text;
    std::size_t limit;
    std::size_t cut;
  };
  const Row rows[] = {
      {"shorter than the limit", "abc", 5, 3},
      {"exactly the limit", "a\xc3\xa9", 3, 3},
      {"ASCII beyond the limit", "abcd", 3, 3},
      {"inside a 2-byte character", "a\xc3\xa9", 2, 1},
      {"inside a 4-byte character", "ab\xf0\x9f\x98\x80", 5, 2},
      {"after a 4-byte character", "ab\xf0\x9f\x98\x80z", 6, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(talvane::CutAtCharacter(row.text.data(), row.text.size(), row.limit), row.cut);
  }
}
