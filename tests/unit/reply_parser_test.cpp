// The reply parser on its own: keys and greeting, values, numbers, the play state, the
// cut at a character boundary, and where a reply ends.
#include "mpd/reply_parser.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lirvo/records.h"

namespace {

// A heap copy of exactly a text's bytes with nothing after the last one: a std::string
// keeps a NUL there, behind which a read of one byte too many would pass unseen, while
// here the sanitizers report it.
class ExactText {
 public:
  // Explicit, so a std::string never turns into a heap copy unnoticed: what the parser returns
  // points into the copy, and its lifetime has to be visible at the call.
  explicit ExactText(const std::string& text)
      : size_(text.size()), bytes_(std::make_unique<char[]>(text.size())) {
    // For an empty text the array has length zero: data() is still not null, but reading even one
    // byte through it is already out of bounds.
    if (size_ > 0) std::memcpy(bytes_.get(), text.data(), size_);
  }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// The values it holds point into `text`, which must outlive them.
ParsedReplies Parse(const ExactText& text) { return ParseReplies(text.data(), text.size()); }

// Keeps "found but empty" apart from "not found": "Title: \n" gives an empty string, a text
// without the key gives nullopt. The bytes are copied out, so the result may outlive the text that
// the value points into.
std::optional<std::string> ValueOf(const ReplyValue& value) {
  if (!value.found) return std::nullopt;
  // Takes `length`, the size after the cut, and not `wholeLength`, which the comparison with the
  // line-by-line reading checks separately.
  return std::string(value.data, value.length);
}

// As long as a value may get before it is cut: the rows expect 255 bytes back whole, and one byte
// more dropped.
const std::string k255(255, 'a');

// One key is looked up per row in a freshly parsed text. The rows pin down three things: a key
// counts at a line start and in its exact case, the first matching line wins, and the value starts
// one byte after the colon whatever that byte is.
TEST(ReplyParserTest, KeysAndTheirValues) {
  struct Row {
    const char* label;
    // A std::string and not a const char*, because some rows carry a NUL. Those are built with an
    // explicit length, such as 14 for "Title: a\0b\nOK\n"; without it the literal would stop at
    // the NUL and the row would test nothing.
    std::string text;
    ReplyKey key;
    std::optional<std::string> value;  // nullopt: not found
  };
  // In the rows at the limit, 254 letters and a 2-byte character make 256 bytes, so a cut at 255
  // would split the character and the value falls back to 254. A run of 300 bytes of 0x80 has no
  // first byte to fall back to, and is cut at 255 flat. In "Title:\nnext line" the byte passed
  // over is the line feed itself, so the value comes from the following line.
  const Row rows[] = {
      {"file", "file: music/a.flac\nOK\n", KeyFile, "music/a.flac"},
      {"song length", "Time: 345\n", KeyTotalTime, "345"},
      {"elapsed:total", "time: 12:345\n", KeyPosition, "12:345"},
      {"title", "Title: The Title\n", KeyTitle, "The Title"},
      {"artist", "Artist: The Artist\n", KeyArtist, "The Artist"},
      {"genre", "Genre: Rock\n", KeyGenre, "Rock"},
      {"album", "Album: The Album\n", KeyAlbum, "The Album"},
      {"date", "Date: 2001-05-06\n", KeyDate, "2001-05-06"},
      {"volume", "volume: -1\n", KeyVolume, "-1"},
      {"audio", "audio: 44100:16:2\n", KeyAudio, "44100:16:2"},
      {"bitrate", "bitrate: 320\n", KeyBitrate, "320"},
      {"track", "Track: 3/12\n", KeyTrack, "3/12"},
      {"state", "state: play\n", KeyState, "play"},
      {"the current song's id", "songid: 17\n", KeySongId, "17"},
      {"the described song's id", "Id: 17\n", KeyId, "17"},
      {"songid is not Id", "songid: 17\nnextsongid: 18\n", KeyId, std::nullopt},
      {"a stream's station", "file: http://radio.example/live\nName: Test Radio FM\n", KeyStation, "Test Radio FM"},
      {"a later line", "volume: 80\nrepeat: 0\nstate: pause\nsong: 1\n", KeyState, "pause"},
      {"missing key", "volume: 80\nOK\n", KeyState, std::nullopt},
      {"empty text", "", KeyTitle, std::nullopt},
      // Keys count only at the start of a line.
      {"AlbumArtist before Artist", "AlbumArtist: Various\nArtist: The Artist\n", KeyArtist, "The Artist"},
      {"only AlbumArtist", "AlbumArtist: Various\n", KeyArtist, std::nullopt},
      {"OriginalDate before Date", "OriginalDate: 1970\nDate: 2001\n", KeyDate, "2001"},
      {"a key inside a value", "Title: Artist: Nobody\n", KeyArtist, std::nullopt},
      {"a key after a carriage return only", "x\rTitle: T\n", KeyTitle, std::nullopt},
      {"ArtistSort does not stand in", "ArtistSort: Sorted\nArtist: A\n", KeyArtist, "A"},
      {"Time is not time", "time: 12:345\nTime: 345\n", KeyTotalTime, "345"},
      {"time is not Time", "Time: 345\ntime: 12:345\n", KeyPosition, "12:345"},
      {"the first of repeated lines", "Artist: One\nArtist: Two\n", KeyArtist, "One"},
      // The value rule.
      {"key ends the text", "Title:", KeyTitle, ""},
      {"only the byte passed over", "Title: ", KeyTitle, ""},
      {"empty value", "Title: \nOK\n", KeyTitle, ""},
      {"line feed right after the key", "Title:\nnext line\nOK\n", KeyTitle, "next line"},
      {"the byte passed over is any byte", "Title:xYZ\n", KeyTitle, "YZ"},
      // A peer that ends its lines with CR LF: the CR is part of the line end.
      {"carriage return before the line feed dropped", "Title: T\r\nOK\r\n", KeyTitle, "T"},
      {"carriage return inside a value kept", "Title: T\rU\n", KeyTitle, "T\rU"},
      {"a key on a CR LF line after another", "file: f\r\nTitle: T\r\n", KeyTitle, "T"},
      {"a lone carriage return value", "Title: \r\n", KeyTitle, ""},
      {"no closing line feed", "Title: T", KeyTitle, "T"},
      {"colons in the value", "Title: a: b: c\n", KeyTitle, "a: b: c"},
      {"255 bytes taken whole", "Title: " + k255 + "\n", KeyTitle, k255},
      {"256 bytes cut to 255", "Title: " + k255 + "b\n", KeyTitle, k255},
      {"a 2-byte character across the limit", "Title: " + std::string(254, 'a') + "\xc3\xa9\n", KeyTitle,
       std::string(254, 'a')},
      {"a 3-byte character across the limit", "Title: " + std::string(253, 'a') + "\xe2\x82\xac\n", KeyTitle,
       std::string(253, 'a')},
      {"a 4-byte character across the limit", "Title: " + std::string(252, 'a') + "\xf0\x9f\x98\x80\n", KeyTitle,
       std::string(252, 'a')},
      {"a 2-byte character ending at the limit", "Title: " + std::string(253, 'a') + "\xc3\xa9xyz\n", KeyTitle,
       std::string(253, 'a') + "\xc3\xa9"},
      // The text ends at its first NUL, wherever the scan meets it.
      {"a NUL ends a value", std::string("Title: a\0b\nOK\n", 14), KeyTitle, "a"},
      {"a key after a NUL", std::string("x\0\nTitle: T\n", 12), KeyTitle, std::nullopt},
      {"a NUL in a long first block", std::string(70, 'x') + std::string("\0\n", 2) + "Title: T\n", KeyTitle,
       std::nullopt},
      {"keys before the NUL still count", "Title: T\n" + std::string(70, 'x') + std::string("\0\n", 2) + "Title: U\n",
       KeyTitle, "T"},
      {"bytes that are not UTF-8 cut at the limit", "Title: " + std::string(300, '\x80') + "\n", KeyTitle,
       std::string(255, '\x80')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The ExactText temporary lives until the end of this full expression, and ValueOf has copied
    // the bytes by then. Keeping the parsed result in a variable for a later statement would leave
    // it pointing into freed memory.
    EXPECT_EQ(ValueOf(Parse(ExactText(row.text)).Key(row.key)), row.value);
  }
}

// The blank after MPD belongs to the match: "OK MPD \n" is a greeting with an empty version, while
// "OK MPD\n" is no greeting at all. The version then follows the rules of any value, with the
// carriage return dropped and the cut at 255 bytes.
TEST(ReplyParserTest, TheGreetingIsALineBeginningOkMpd) {
  struct Row {
    const char* label;
    std::string text;
    std::optional<std::string> version;
  };
  const Row rows[] = {
      {"greeting", "OK MPD 0.23.5\n", "0.23.5"},
      {"greeting then replies", "OK MPD 0.24.0\nvolume: 5\nOK\n", "0.24.0"},
      {"greeting with a carriage return", "OK MPD 0.23.5\r\n", "0.23.5"},
      {"greeting after other lines", "state: play\nOK\nOK MPD 0.19.0\n", "0.19.0"},
      {"the first greeting wins", "OK MPD 1\nOK MPD 2\n", "1"},
      {"empty version", "OK MPD \n", ""},
      {"MPD in a title", "Title: My MPD Song\nOK\n", std::nullopt},
      {"MPD at the start of a title line", "Title: MPD Song\n", std::nullopt},
      {"no blank after MPD", "OK MPD\n", std::nullopt},
      {"not at a line start", "xOK MPD 0.23.5\n", std::nullopt},
      {"lower case", "ok mpd 0.23.5\n", std::nullopt},
      {"a long version is cut", "OK MPD " + k255 + "tail\n", k255},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(ValueOf(Parse(ExactText(row.text)).Greeting()), row.version);
  }
}

// Reading stops at the first byte that is not a digit, so "3/12" gives 3 and "44100:16:2" gives
// 44100. Values without a leading number give 0, which a caller therefore can't tell from a real
// "0". A sign must be followed directly by its digits: "- 3" is 0.
TEST(ReplyParserTest, NumbersAreTheLeadingDecimalClampedToInt32) {
  struct Row {
    const char* label;
    std::string value;
    std::int32_t number;
  };
  // The limits are tried on both sides by one: 2147483647 is kept and 2147483648 clamps to it. The
  // 23-digit rows would overflow a 64-bit accumulator too, so clamping once after the loop is not
  // enough.
  const Row rows[] = {
      {"zero", "0", 0},
      {"plain", "42", 42},
      {"leading zeros", "05", 5},
      {"leading blanks", "  7", 7},
      {"leading tab", "\t7", 7},
      {"plus sign", "+5", 5},
      {"minus one", "-1", -1},
      {"track of tracks", "3/12", 3},
      {"elapsed:total", "12:345", 12},
      {"sample rate of a format", "44100:16:2", 44100},
      {"float format", "96000:f:2", 96000},
      {"DSD format has no leading number", "dsd64:2", 0},
      {"carriage return after", "7\r", 7},
      {"no digits", "abc", 0},
      {"empty", "", 0},
      {"only a sign", "-", 0},
      {"blank after the sign", "- 3", 0},
      {"largest", "2147483647", INT32_MAX},
      {"one beyond the largest", "2147483648", INT32_MAX},
      {"far beyond the largest", "99999999999999999999999", INT32_MAX},
      {"smallest", "-2147483648", INT32_MIN},
      {"one below the smallest", "-2147483649", INT32_MIN},
      {"far below the smallest", "-99999999999999999999999", INT32_MIN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Named, because the ReplyValue built on the next line merely points into it.
    const ExactText value(row.value);
    EXPECT_EQ(ParseNumber(ReplyValue{value.data(), value.size(), true}), row.number);
  }
  // A value is a view into the text: digits past its length are not its own.
  const char text[] = "123456";
  // With length 3 the answer is 123; a parser that ran on to the terminating NUL would give
  // 123456.
  EXPECT_EQ(ParseNumber(ReplyValue{text, 3, true}), 123);
}

// The words are searched for inside the value, so "playstop" names both and stop wins, in either
// order. Two cases look alike but differ: a state line that names no known word keeps the previous
// state, even None, while a missing state line turns None into Unknown and keeps the other states
// tried here.
TEST(ReplyParserTest, PlayStateMapping) {
  struct Row {
    const char* label;
    std::string text;
    // The state before the reply. It matters just where the reply names none, so the rows that do
    // name one start from a different state to show the change.
    std::int32_t previous;
    std::int32_t next;
  };
  const Row rows[] = {
      {"play", "state: play\n", PlayStateNone, PlayStatePlaying},
      {"pause", "state: pause\n", PlayStatePlaying, PlayStatePaused},
      {"stop", "state: stop\n", PlayStatePaused, PlayStateStopped},
      {"play and stop give stop", "state: playstop\n", PlayStateNone, PlayStateStopped},
      {"stop then play still stop", "state: stop play\n", PlayStateNone, PlayStateStopped},
      {"play then pause give pause", "state: play pause\n", PlayStateNone, PlayStatePaused},
      {"none named, from none", "state: idle\n", PlayStateNone, PlayStateNone},
      {"none named, kept", "state: idle\n", PlayStatePaused, PlayStatePaused},
      {"case matters", "state: Play\n", PlayStateStopped, PlayStateStopped},
      {"the value only, not the text", "state: idle\nTitle: play\n", PlayStateNone, PlayStateNone},
      {"no state line from none", "volume: 5\nOK\n", PlayStateNone, PlayStateUnknown},
      {"no state line keeps stopped", "volume: 5\nOK\n", PlayStateStopped, PlayStateStopped},
      {"no state line keeps unknown", "", PlayStateUnknown, PlayStateUnknown},
      {"state inside another line", "xstate: play\n", PlayStateNone, PlayStateUnknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(NextPlayState(Parse(ExactText(row.text)), row.previous), row.next);
  }
}

// The result is a byte count, at most the limit, that never ends inside a character in these rows.
// With "ab" and a 4-byte character, limit 5 falls before the character's last byte, so the cut
// moves back to 2, where the character starts.
TEST(ReplyParserTest, CutAtCharacterBoundary) {
  struct Row {
    const char* label;
    // A \x escape swallows all hex digits after it, so a letter from a to f can't directly follow
    // one in the same literal. The z in these rows is not a hex digit and stays a byte of its own.
    std::string text;
    std::size_t limit;
    std::size_t cut;
  };
  const Row rows[] = {
      {"shorter than the limit", "abc", 5, 3},
      {"exactly the limit", "abc", 3, 3},
      {"exactly the limit, ending in a 2-byte character", "a\xc3\xa9", 3, 3},
      {"exactly the limit, ending in a 4-byte character", "\xf0\x9f\x98\x80", 4, 4},
      {"ASCII beyond the limit", "abcd", 3, 3},
      {"limit zero", "abc", 0, 0},
      {"inside a 2-byte character", "a\xc3\xa9", 2, 1},
      {"after a 2-byte character", "a\xc3\xa9z", 3, 3},
      {"inside a 3-byte character, first byte", "\xe2\x82\xac", 1, 0},
      {"inside a 3-byte character, second byte", "\xe2\x82\xacz", 2, 0},
      {"inside a 4-byte character", "ab\xf0\x9f\x98\x80", 5, 2},
      {"after a 4-byte character", "ab\xf0\x9f\x98\x80z", 6, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const ExactText text(row.text);
    // When the text is exactly as long as the limit, there is no byte at the limit to look at.
    // Since the copy ends there, reading it to check for a split character would be out of bounds.
    EXPECT_EQ(CutAtCharacterBoundary(text.data(), text.size(), row.limit), row.cut);
  }
}

// True means "not ruled out yet", not "a greeting has come": the empty text and a lone "O" pass
// too. A short text is compared as far as it goes, and one longer than "OK MPD " must begin with
// all of it.
TEST(ReplyParserTest, WhatMayStillBeAGreeting) {
  struct Row {
    const char* label;
    std::string text;
    bool mayBe;
  };
  const Row rows[] = {
      {"nothing yet", "", true},
      {"its first byte", "O", true},
      {"all but the version", "OK MPD ", true},
      {"a whole greeting", "OK MPD 0.23.5\n", true},
      {"a greeting and more", "OK MPD 0.23.5\nOK\n", true},
      {"another protocol", "OK XYZ 1.0\n", false},
      {"no blank after MPD", "OK MPD0.23\n", false},
      {"lower case", "ok mpd 0.23.5\n", false},
      {"a web server", "HTTP/1.1 400 Bad Request\r\n", false},
      {"an error line first", "ACK [5@0] {} unknown\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const ExactText text(row.text);
    EXPECT_EQ(MayBeGreeting(text.data(), text.size()), row.mayBe);
  }
}

// A reply ends after a line that is exactly OK, with or without a carriage return, or after a line
// beginning with ACK. The line feed is required, since "OK" alone could still grow into "OKAY".
TEST(ReplyParserTest, WhereAReplyEnds) {
  struct Row {
    const char* label;
    std::string text;
    // Where the reply begins, in these rows a line start or the end of the text. A caller with
    // several replies in one buffer passes the end of one as the start of the next.
    std::size_t from;
    // When set, the first line feed ends the reply, as no OK line follows a greeting. The same "OK
    // MPD 0.23.5\n" read without it has no end, because it is not a bare OK line.
    bool greeting;
    // Counted from the start of the text, not from `from`. Zero is free to mean "not ended", since
    // a reply that has ended holds at least its line feed.
    std::size_t end;  // 0: not ended
    bool refused = false;  // the reply that ended is an error line
  };
  // The first reply takes 9 + 3 = 12 bytes and the second another 12, hence the ends 12 and 24.
  const std::string two = "Title: x\nOK\nstate: y\nOK\n";
  const Row rows[] = {
      {"bare OK", "OK\n", 0, false, 3},
      {"lines then OK", "state: play\nOK\n", 0, false, 15},
      {"OK without its line feed", "state: play\nOK", 0, false, 0},
      {"error line", "ACK [5@0] {x} unknown command \"x\"\n", 0, false, 34, true},
      {"bare ACK", "ACK\n", 0, false, 4, true},
      {"lines then an error line", "volume: 5\nACK [4@0] {status} no\n", 0, false, 32, true},
      {"an error after an OK reply", "OK\nACK [3@0] {password} no\n", 3, false, 27, true},
      {"OK after an error reply", "ACK [3@0] {password} no\nOK\n", 24, false, 27},
      {"ACK inside a value", "Title: ACK\nOK\n", 0, false, 14},
      {"a line that only begins with OK", "OKAY\n", 0, false, 0},
      {"OK with a carriage return", "OK\r\n", 0, false, 4},
      {"ACK with a carriage return", "ACK [5@0] {x} unknown\r\n", 0, false, 23, true},
      {"OK and a blank is no end", "OK \n", 0, false, 0},
      {"OK inside a value", "Title: OK\n", 0, false, 0},
      {"OK after a blank", " OK\n", 0, false, 0},
      {"greeting is one line", "OK MPD 0.23.5\nstate: x\n", 0, true, 14},
      {"greeting without its line feed", "OK MPD 0.23.5", 0, true, 0},
      {"greeting line is no OK line", "OK MPD 0.23.5\n", 0, false, 0},
      {"first of two replies", two, 0, false, 12},
      {"second of two replies", two, 12, false, 24},
      {"from the end", two, 24, false, 0},
      {"nothing", "", 0, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const ExactText text(row.text);
    EXPECT_EQ(FindReplyEnd(text.data(), text.size(), row.from, row.greeting), row.end);
    ReplyScanner scanner(row.from);
    // Refused() is asked just when an end was found; for a reply still open the row makes no claim
    // about it.
    if (scanner.ScanToReplyEnd(text.data(), text.size(), row.greeting) != 0) {
      EXPECT_EQ(scanner.Refused(), row.refused);
    }
    // Cut after every byte, the reply ends where it ends whole, at the piece that brings
    // its last line feed, and with the same refusal.
    ReplyScanner pieces(row.from);
    std::size_t end = 0, endedAt = 0;
    // The length starts at 1 even when `from` is larger: for the second of two replies, the first
    // calls pass fewer than 12 bytes, and the scanner has to answer 0 and wait. For an empty text
    // the loop never runs and `end` stays 0, as the row expects.
    for (std::size_t length = 1; length <= text.size() && end == 0; ++length) {
      // The same scanner is called again over a longer stretch of the same buffer, so a line split
      // between two calls, such as "O" and then "K\n", must still be recognised.
      end = pieces.ScanToReplyEnd(text.data(), length, row.greeting);
      endedAt = length;
    }
    EXPECT_EQ(end, row.end) << "read a byte at a time";
    if (end != 0) {
      // "state: play\nOK\n" must end on the call that passes 15 bytes: not at 14, where the line
      // feed is missing, and not on a later one.
      EXPECT_EQ(endedAt, end);
      EXPECT_EQ(pieces.Refused(), row.refused);
    }
  }
}

// The scan reads sixty-four bytes at a time and treats the last bytes of a text apart,
// so texts of every length up to several blocks, with lines of every kind, are read
// here and compared with a plain line-by-line reading of the same rules.
namespace reference {

// Spelled out again rather than taken from the table, so that a row with a wrong name
// is caught; a key left without its spelling fails to compile.
constexpr auto kSpellings = std::to_array<const char*>({"file:", "Time:", "time:", "Title:", "Artist:", "Genre:",
                                                         "Album:", "Date:", "volume:", "audio:", "bitrate:",
                                                         "Track:", "state:", "songid:", "Id:", "Name:"});
// Checks the count alone. The order matters as well, because the tests index this array with the
// number of the ReplyKey; a new key's spelling must go in at the same position as in the enum.
static_assert(kSpellings.size() == kReplyKeyCount, "a spelling for each key");
// And the reply each key is read from.
constexpr auto kReplies = std::to_array<ReplyOf>(
    {ReplyOf::CurrentSong, ReplyOf::CurrentSong, ReplyOf::Status, ReplyOf::CurrentSong, ReplyOf::CurrentSong,
     ReplyOf::CurrentSong, ReplyOf::CurrentSong, ReplyOf::CurrentSong, ReplyOf::Status, ReplyOf::Status,
     ReplyOf::Status, ReplyOf::CurrentSong, ReplyOf::Status, ReplyOf::Status, ReplyOf::CurrentSong,
     ReplyOf::CurrentSong});
static_assert(kReplies.size() == kReplyKeyCount, "a reply for each key");

// Splits into lines that keep their line feed, so their sizes add up to the size of the text and
// callers can sum them into offsets. "a\nb" gives "a\n" and "b"; an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      // After a closing line feed `begin` equals the size and nothing is added, so no line in the
      // result is empty. ReplyEnd relies on that when it calls back().
      if (begin < text.size()) lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, end - begin + 1));
    begin = end + 1;
  }
  return lines;
}

// The whole value after a key that ends at `keyEnd`: one byte passed over, then up to the
// line feed.
std::string ValueAfter(const std::string& text, std::size_t keyEnd) {
  // The key is the last thing in the text and there is no byte to pass over: for "Title:" keyEnd
  // is 6 and so is the size.
  if (keyEnd + 1 > text.size()) return "";
  const std::size_t begin = keyEnd + 1;
  // Without a line feed find() gives npos, and the minimum turns that into the end of the text. A
  // carriage return before the line feed stays in the value here, unlike in the parser; the two
  // agree because the random pieces contain none.
  const std::size_t end = std::min(text.find('\n', begin), text.size());
  return text.substr(begin, end - begin);
}

// The whole value of the first line that begins with the spelling.
std::optional<std::string> FindWhole(std::string text, const char* spelling, std::size_t keyLength) {
  // The parser's text ends at its first NUL, so what follows is dropped before splitting. `text`
  // is a copy, and the caller's string stays whole for ReplyEnd.
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  std::size_t lineStart = 0;
  for (const std::string& line : Lines(text)) {
    // ValueAfter gets the whole text and not just the line, because after "Title:\n" the value
    // lies in the next line. `keyLength` can be shorter than the spelling: the greeting matches
    // the 7 bytes of "OK MPD " but passes 6, so that its blank is the byte passed over.
    if (line.compare(0, std::strlen(spelling), spelling) == 0) return ValueAfter(text, lineStart + keyLength);
    lineStart += line.size();
  }
  return std::nullopt;
}

// The cut uses the tested function itself, so the comparison shows where values are cut and not
// that the cut is right; the rows of CutAtCharacterBoundary show that.
std::optional<std::string> Cut(std::optional<std::string> value) {
  if (value) value->resize(CutAtCharacterBoundary(value->data(), value->size(), kMaxValueBytes));
  return value;
}

std::optional<std::string> Find(const std::string& text, const char* spelling, std::size_t keyLength) {
  return Cut(FindWhole(text, spelling, keyLength));
}

// Unlike FindWhole this does not stop at a NUL: in "a\0b\nOK\n" the reply ends at 7, and
// FindReplyEnd has to agree.
std::size_t ReplyEnd(const std::string& text) {
  std::size_t end = 0;
  for (const std::string& line : Lines(text)) {
    // Just the last line can lack its line feed, and an unfinished line ends no reply, whatever it
    // says so far.
    if (line.back() != '\n') return 0;
    end += line.size();
    if (line == "OK\n" || line.compare(0, 3, "ACK") == 0) return end;
  }
  return 0;
}

}  // namespace reference

// For each key its line is put once into the reply it belongs to and once into the other. It must
// be found in the first case and not in the second, which shows that a status key is not picked up
// from the song reply or the other way round.
TEST(ReplyParserTest, EachKeyIsReadUnderItsSpellingFromItsOwnReply) {
  // A key whose row names it wrongly, or the wrong reply, would show its field's default.
  for (int key = 0; key < kReplyKeyCount; ++key) {
    SCOPED_TRACE(reference::kSpellings[key]);
    const std::string line = std::string(reference::kSpellings[key]) + " v\n";
    const bool status = reference::kReplies[key] == ReplyOf::Status;
    const std::string statusReply = (status ? line : std::string()) + "OK\n";
    const std::string songReply = (status ? std::string() : line) + "OK\n";
    for (const bool inItsOwn : {true, false}) {
      const std::string text = inItsOwn ? statusReply + songReply : songReply + statusReply;
      // The text before this offset is passed as the status reply and the rest as the song reply,
      // whichever was put there. For "state:" in its own reply the offset is 12; swapped, it is 3
      // and the state line falls into the song's part.
      const std::size_t songBegin = (inItsOwn ? statusReply : songReply).size();
      const ExactText exact(text);
      const ReplyValue value = ParseStatusAndSong(exact.data(), 0, songBegin, exact.size()).Key(static_cast<ReplyKey>(key));
      EXPECT_EQ(ValueOf(value), inItsOwn ? std::optional<std::string>("v") : std::nullopt)
          << (inItsOwn ? "read from its own reply" : "a line of the other reply is not its");
    }
  }
}

TEST(ReplyParserTest, LongTextsAgreeWithALineByLineReading) {
  // Real lines stand beside near misses such as "AlbumArtist:", "nextsongid:", "Ti" and "OKAY".
  // The long lines push later keys across block borders, and the piece with a NUL hides the keys
  // after it.
  const std::vector<std::string> pieces = {
      "Title: A Title\n", "Artist: Someone\n", "AlbumArtist: Others\n", "Album: X\n", "Time: 245\n",
      "time: 12:245\n", "state: play\n", "volume: 80\n", "audio: 44100:16:2\n", "bitrate: 320\n",
      "Track: 3/12\n", "songid: 4\n", "Id: 4\n", "Name: A Station\n", "nextsongid: 5\n", "Date: 2001\n", "Genre: Rock\n", "file: a/b.flac\n", "song: 1\n", "single: 0\n",
      "\n", "x\n", "Ti\n", "Title:\n", "OK MPD 0.23.5\n", "MUSICBRAINZ_TRACKID: 9d4c5e6f-7081-4293\n",
      "Last-Modified: 2023-05-14T18:22:41Z\n", std::string(70, 'v') + "\n", "OK\n", "ACK [5@0] {x} no\n",
      "OKAY\n", "Title: " + std::string(300, 'w') + "\n", std::string("a\0b\n", 4), "Title: \xc3\xa9\n"};
  // A fixed seed, and raw numbers taken by remainder instead of through a distribution, whose
  // results differ between standard libraries: a failing round comes back the same everywhere.
  // Adding or removing a piece changes all the texts.
  std::mt19937 random(20261222);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    // Now and then a last line without its line feed, or cut anywhere.
    if (random() % 4 == 0 && !text.empty()) text.resize(random() % text.size());
    SCOPED_TRACE(round);

    const ExactText exact(text);
    const ParsedReplies parsed = Parse(exact);
    for (int key = 0; key < kReplyKeyCount; ++key) {
      const std::size_t keyLength = std::strlen(reference::kSpellings[key]);
      const ReplyValue value = parsed.Key(static_cast<ReplyKey>(key));
      const std::optional<std::string> whole = reference::FindWhole(text, reference::kSpellings[key], keyLength);
      // ASSERT leaves the test at the first mismatch, so one fault doesn't print thousands of
      // texts.
      ASSERT_EQ(ValueOf(value), reference::Cut(whole)) << reference::kSpellings[key] << " in\n" << text;
      // What a rule that reads the value before its cut sees.
      if (whole) {
        // `data` points into the uncut text, so `wholeLength` bytes can be read from it: for the
        // title of 300 letters `length` is 255 and `wholeLength` 300.
        ASSERT_EQ(std::string(value.data, value.wholeLength), *whole) << reference::kSpellings[key] << " in\n" << text;
      }
    }
    // The greeting's blank is matched but, like a key's colon blank, passed over.
    ASSERT_EQ(ValueOf(parsed.Greeting()), reference::Find(text, "OK MPD ", 6)) << text;
    ASSERT_EQ(FindReplyEnd(exact.data(), exact.size(), 0, false), reference::ReplyEnd(text)) << text;
  }
}

}  // namespace
