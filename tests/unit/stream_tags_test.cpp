// What a song shows as its artist, title and album: a stream's station title split into
// artist and title, the station's name where tags are missing, and a local file's tags
// as they stand. The replies are parsed as the poll parses them.
#include "mpd/stream_tags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lirvo/records.h"

namespace {

// Both constants end in a line feed, so rows can join them with further lines in any order.
constexpr const char* kStreamFile = "file: http://127.0.0.1:8000/radio.mp3\n";
constexpr const char* kStation = "Name: Test Radio FM\n";

// Keeps a missing value apart from an empty one: not found gives nullopt, found with length 0
// gives an empty string. The text is built from the length, so no terminator is needed.
std::optional<std::string> Text(const ReplyValue& value) {
  if (!value.found) return std::nullopt;
  return std::string(value.data, value.length);
}

// The five values are passed by position, as file, artist, title, album and station. A swap of two
// would still compile and show one tag in place of another.
ShownTexts ShowReply(const ParsedReplies& replies) {
  return ShowSongTexts({replies.Key(KeyFile), replies.Key(KeyArtist), replies.Key(KeyTitle), replies.Key(KeyAlbum),
                        replies.Key(KeyStation)});
}

std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(StreamTagsTest, WhatEachSongShows) {
  // nullopt: the field's default ("Unknown artist" and the like).
  const std::optional<std::string> kDefault;
  struct Row {
    const char* label;
    // Holds only the lines that matter to the row; the loop adds the rest of the reply.
    std::string song;  // a current-song reply
    std::optional<std::string> artist, title, album;
  };
  // One character of two bytes in UTF-8, used to show where a cut falls. A value keeps at most 255
  // bytes: 127 of these make 254, and half of the next would not be kept. With an x in front, 1 +
  // 254 fills the 255 exactly.
  const std::string eAcute = "\xc3\xa9";
  // The separator is a hyphen with a blank on both sides, and the first one splits: "A - B - C"
  // gives "A" and "B - C". A part left empty by the split falls back, the artist to its default.
  // In "Title:  - Only A Title" the first blank belongs to the key and the second to the
  // separator. An Artist line, even an empty one, stops the split, and an Album line wins over the
  // station's name.
  const Row rows[] = {
      {"a station's Artist - Title", std::string(kStreamFile) + kStation + "Title: Artist One - First Song\n",
       "Artist One", "First Song", "Test Radio FM"},
      {"the station's lines in another order", std::string("Title: Artist One - First Song\n") + kStation + kStreamFile,
       "Artist One", "First Song", "Test Radio FM"},
      {"a title without the separator stays the title", std::string(kStreamFile) + kStation + "Title: Top Of The Hour\n",
       kDefault, "Top Of The Hour", "Test Radio FM"},
      {"a hyphen without blanks is no separator", std::string(kStreamFile) + "Title: Jay-Z - Rock-a-bye\n", "Jay-Z",
       "Rock-a-bye", kDefault},
      {"several separators: the first one splits", std::string(kStreamFile) + "Title: A - B - C\n", "A", "B - C",
       kDefault},
      {"the separator at the start", std::string(kStreamFile) + kStation + "Title:  - Only A Title\n", kDefault,
       "Only A Title", "Test Radio FM"},
      {"the separator at the end", std::string(kStreamFile) + kStation + "Title: Only An Artist - \n", "Only An Artist",
       kDefault, "Test Radio FM"},
      {"the separator alone", std::string(kStreamFile) + "Title:  - \n", kDefault, kDefault, kDefault},
      {"an Artist line is taken as it is, and the title not split",
       std::string(kStreamFile) + kStation + "Artist: The Server's Artist\nTitle: A - B\n", "The Server's Artist",
       "A - B", "Test Radio FM"},
      {"an empty Artist line is the server's too", std::string(kStreamFile) + "Artist: \nTitle: A - B\n", "", "A - B",
       kDefault},
      {"an Album line is taken as it is", std::string(kStreamFile) + kStation + "Title: A - B\nAlbum: Live At Noon\n",
       "A", "B", "Live At Noon"},
      {"no title: the station's name", std::string(kStreamFile) + kStation, kDefault, "Test Radio FM",
       "Test Radio FM"},
      {"an empty title: the station's name", std::string(kStreamFile) + kStation + "Title: \n", kDefault,
       "Test Radio FM", "Test Radio FM"},
      {"an empty Name: the defaults", std::string(kStreamFile) + "Name: \nTitle: A - B\n", "A", "B", kDefault},
      {"an empty Name and no title", std::string(kStreamFile) + "Name: \n", kDefault, kDefault, kDefault},
      {"no Name line", std::string(kStreamFile) + "Title: A - B\n", "A", "B", kDefault},
      {"a stream of another scheme", "file: mms://radio.example/live\nTitle: A - B\nName: N\n", "A", "B", "N"},
      // A local file shows its tags as they stand, whatever they hold.
      {"a local file titled Song - Live Version", "file: music/song.flac\nTitle: Song - Live Version\n", kDefault,
       "Song - Live Version", kDefault},
      {"a local file with a Name line", "file: music/song.flac\nTitle: Song - Live Version\nName: Not A Station\n",
       kDefault, "Song - Live Version", kDefault},
      {"a local file's empty title", "file: music/song.flac\nTitle: \n", kDefault, "", kDefault},
      {"a file: URL names a local file", "file: file:///music/song.flac\nTitle: Song - Live Version\nName: N\n",
       kDefault, "Song - Live Version", kDefault},
      {"a path with :// inside it is no URL", "file: live/a://b.flac\nTitle: Song - Live Version\n", kDefault,
       "Song - Live Version", kDefault},
      {"no current song", "", kDefault, kDefault, kDefault},
      // Each part is cut after the split, as every value is, at a character boundary.
      {"a long title after the separator is cut on its own",
       std::string(kStreamFile) + "Title: Artist - " + Repeat(eAcute, 200) + "\n", "Artist", Repeat(eAcute, 127),
       kDefault},
      {"a separator beyond the cut still splits",
       std::string(kStreamFile) + "Title: " + std::string(300, 'a') + " - Song\n", std::string(255, 'a'), "Song",
       kDefault},
      {"a long artist is cut at a character", std::string(kStreamFile) + "Title: x" + Repeat(eAcute, 200) + " - Song\n",
       "x" + Repeat(eAcute, 127), "Song", kDefault},
      {"a long station's name is cut at a character", std::string(kStreamFile) + "Name: " + Repeat(eAcute, 200) + "\n",
       kDefault, Repeat(eAcute, 127), Repeat(eAcute, 127)},
      {"a long title without the separator is cut as before", std::string(kStreamFile) + "Title: " + Repeat(eAcute, 200) + "\n",
       kDefault, Repeat(eAcute, 127), kDefault},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The added lines make even the empty row a complete reply, one without a file line. The
    // string is a named variable, so the parsed bytes stay in place until the last check, should
    // the values point into them.
    const std::string reply = row.song + "Pos: 0\nId: 7\nOK\n";
    const ShownTexts shown = ShowReply(ParseReplies(reply.data(), reply.size()));
    // These compare optionals, so a default and an empty text are different results: a stream with
    // an empty Artist line must give "", one with neither artist nor separator must give nullopt.
    EXPECT_EQ(Text(shown.artist), row.artist);
    EXPECT_EQ(Text(shown.title), row.title);
    EXPECT_EQ(Text(shown.album), row.album);
  }
}

// A stream's name starts with a scheme followed by "://". The scheme begins with a letter and goes
// on with letters, digits, plus, dot or hyphen, so "1http", "my song" and "live/a" do not qualify.
// The scheme file is excluded in either case of letters.
TEST(StreamTagsTest, AStreamIsAFileNameThatIsAUrl) {
  struct Row {
    const char* fileName;
    bool stream;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8000/radio.mp3", true},
      {"https://radio.example/live", true},
      {"HTTP://RADIO.EXAMPLE/", true},
      {"icy+tls.v-2://radio.example/", true},
      {"http://", true},
      {"file:///music/a.flac", false},
      {"FILE:///music/a.flac", false},
      {"files://radio.example/", true},
      {"fil://radio.example/", true},
      {"music/a.flac", false},
      {"", false},
      {"://radio.example/", false},
      {"1http://radio.example/", false},
      {"live/a://b.flac", false},
      {"my song://x.flac", false},
      {"http:/radio.example/", false},
      {"http:radio.example", false},
  };
  for (const Row& row : rows) {
    // Names the row in a failure, since the compared values are only true and false.
    SCOPED_TRACE(row.fileName);
    EXPECT_EQ(IsStreamLocation(row.fileName), row.stream);
  }
}

}  // namespace
