// The status poll through the handlers: what goes on the wire and in which order, how
// replies are read to their end, and what lands in the tracker's record.
#include <cstring>

#include "host/services.h"
#include "mpd/commands.h"
#include "mpd/reply_parser.h"
#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

using PollTest = PluginTest;

const std::string kReceive = "ReceiveMore(rb1, 5)";
const std::string kSendStatus = "SendText(conn1, \"status\\n\", 0)";
const std::string kSendCurrentSong = "SendText(conn1, \"currentsong\\n\", 0)";
const std::string kSendPassword = "SendText(conn1, password <hidden>, 0)";

TEST_F(PollTest, FirstPollTakesTheGreetingThenStatusThenCurrentSong) {
  StartAndConnect();
  {
    // The poll sets the receive time-out itself.
    std::lock_guard guard(connectionLock);
    receiveState.timeout = 99;
  }
  ScriptFirstPoll();
  const TrackView view = InfoView();
  EXPECT_EQ(Exchange(),
            (std::vector<std::string>{kReceive, kSendStatus, kReceive, kSendCurrentSong, kReceive}));
  EXPECT_EQ(GreetingSeen(), 1);
  EXPECT_EQ(view.Text("playerVersion"), "0.23.5");
  EXPECT_EQ(host.ScriptedReceivesLeft(), 0u);
}

TEST_F(PollTest, LaterPollsLookOnceThenSendAndReceiveTwiceWithoutTheGreetingStep) {
  host.StoreText("Lirvo_MPD", "Password", WIDE_TEXT("secret"));
  StartAndConnect();
  Greet();
  Reply("OK\n");
  ScriptPoll();
  InfoView();
  host.ClearCalls();

  ScriptPoll();
  InfoView();
  // The look that waits for nothing finds whatever came since the last poll's end.
  EXPECT_EQ(Exchange(), (std::vector<std::string>{"ReceiveMore(rb1, 0)", kSendStatus, kReceive, kSendCurrentSong,
                                                  kReceive}));
  EXPECT_TRUE(CallsTo("WideToNarrow").empty()) << "the password is read only in the greeting step";
}

TEST_F(PollTest, PasswordLineOnTheFirstPoll) {
  struct Row {
    const char* label;
    WideString password;
    std::optional<std::string> line;  // nullopt: no password line
  };
  const Row rows[] = {
      {"empty", WIDE_TEXT(""), std::nullopt},
      {"one byte", WIDE_TEXT("a"), std::nullopt},
      {"two bytes", WIDE_TEXT("ab"), std::nullopt},
      {"three bytes", WIDE_TEXT("abc"), "password \"abc\"\n"},
      {"one character of two bytes", WIDE_TEXT("\u00e9"), std::nullopt},
      {"two characters of three bytes", WIDE_TEXT("\u00e9a"), "password \"\xc3\xa9" "a\"\n"},
      {"a blank", WIDE_TEXT("pass word"), "password \"pass word\"\n"},
      {"quotes and backslashes", WIDE_TEXT("a\"b\\c\\\""), "password \"a\\\"b\\\\c\\\\\\\"\"\n"},
      {"a line feed is never sent", WIDE_TEXT("abc\ndef"), std::nullopt},
      {"a carriage return is never sent", WIDE_TEXT("abcdef\r"), std::nullopt},
      {"longer than any fixed area", WideString(300, u'p'), "password \"" + std::string(300, 'p') + "\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    host.StoreText("Lirvo_MPD", "Password", row.password);
    StartAndConnect();
    Greet();
    if (row.line) Reply("OK\n");
    ScriptPoll();
    EXPECT_EQ(InfoView().Text("title"), "The Title");

    std::vector<std::string> sent = {"status\n", "currentsong\n"};
    std::vector<std::string> exchange = {kReceive, kSendStatus, kReceive, kSendCurrentSong, kReceive};
    if (row.line) {
      sent.insert(sent.begin(), *row.line);
      exchange.insert(exchange.begin() + 1, {kSendPassword, kReceive});
    }
    EXPECT_EQ(Sent(), sent);
    EXPECT_EQ(Exchange(), exchange);
    EXPECT_EQ(host.ScriptedReceivesLeft(), 0u);
  }
}

TEST_F(PollTest, FieldsOfAPlayingSong) {
  StartAndConnect();
  ScriptFirstPoll();
  const TrackView view = InfoView();
  EXPECT_EQ(view.Text("artist"), "The Artist") << "not the album artist";
  EXPECT_EQ(view.Text("title"), "The Title");
  EXPECT_EQ(view.Text("album"), "The Album");
  EXPECT_EQ(view.Text("genre"), "Rock");
  EXPECT_EQ(view.Text("year"), "2001-05-06") << "the whole Date value, not OriginalDate";
  EXPECT_EQ(view.Text("fileName"), "music/track.flac");
  EXPECT_EQ(view.Text("playerVersion"), "0.23.5");
  EXPECT_EQ(view.bitrate, 320);
  EXPECT_EQ(view.sampleRate, 44100);
  EXPECT_EQ(view.trackNumber, 3);
  EXPECT_EQ(view.totalTime, 345);
  EXPECT_EQ(view.position, 12);
  EXPECT_EQ(view.volume, 80);
  EXPECT_EQ(PlayState(), PlayStatePlaying);
}

TEST_F(PollTest, NumbersTheServerNoLongerSendsAreNotCarriedOver) {
  // Regression: after a song with a track number came one without, and a stop, the
  // report still showed the old track, elapsed time and rates.
  struct Row {
    const char* label;
    const char* status;
    const char* song;
    std::int32_t position, bitrate, sampleRate, totalTime, trackNumber, volume;
  };
  const Row rows[] = {
      {"playing, every key", kStatusPlaying, kSongFull, 12, 320, 44100, 345, 3, 80},
      {"stopped: no elapsed time or rates", kStatusStopped, kSongFull, 0, 0, 0, 345, 3, 80},
      {"a song without a track or length", kStatusPlaying, "file: b.flac\nTitle: B\nId: 1\nOK\n", 12, 320, 44100, 0,
       0, 80},
      {"stopped with no current song", kStatusEmptyQueue, kNoSong, 0, 0, 0, 0, 0, 80},
      {"no volume line: no mixer", "state: play\nsongid: 1\nOK\n", kSongFull, 0, 0, 0, 345, 3, -1},
      {"volume -1 as older servers send it", "volume: -1\nstate: pause\nOK\n", kSongFull, 0, 0, 0, 345, 3, -1},
  };
  StartAndConnect();
  ScriptFirstPoll();
  InfoView();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScriptPoll(row.status, row.song);
    const TrackView view = InfoView();
    EXPECT_EQ(view.position, row.position);
    EXPECT_EQ(view.bitrate, row.bitrate);
    EXPECT_EQ(view.sampleRate, row.sampleRate);
    EXPECT_EQ(view.totalTime, row.totalTime);
    EXPECT_EQ(view.trackNumber, row.trackNumber);
    EXPECT_EQ(view.volume, row.volume);
  }
}

TEST_F(PollTest, AStoppedServerWithNoCurrentSongShowsTheDefaults) {
  StartAndConnect();
  ScriptFirstPoll();
  InfoView();
  ScriptPoll(kStatusEmptyQueue, kNoSong);
  const TrackView view = InfoView();
  EXPECT_EQ(PlayState(), PlayStateStopped);
  EXPECT_EQ(view.Text("fileName"), "");
  EXPECT_EQ(view.Text("title"), "Unknown track");
  EXPECT_EQ(view.Text("artist"), "Unknown artist");
  EXPECT_EQ(view.Text("genre"), "Unknown genre");
  EXPECT_EQ(view.Text("album"), "Unknown album");
  EXPECT_EQ(view.Text("year"), "Unknown year");
  EXPECT_EQ(view.Text("playerVersion"), "0.23.5") << "kept from the greeting";
}

TEST_F(PollTest, NumbersBeyondThirtyTwoBitsAreClampedInAWholePoll) {
  StartAndConnect();
  ScriptFirstPoll("volume: 99999999999\nstate: play\nbitrate: -99999999999\ntime: 2147483648:0\nOK\n",
                  "Track: 4294967296\nTime: -2147483649\nOK\n");
  const TrackView view = InfoView();
  EXPECT_EQ(view.volume, INT32_MAX);
  EXPECT_EQ(view.bitrate, INT32_MIN);
  EXPECT_EQ(view.position, INT32_MAX);
  EXPECT_EQ(view.trackNumber, INT32_MAX);
  EXPECT_EQ(view.totalTime, INT32_MIN);
}

TEST_F(PollTest, ARefusedStatusOrCurrentSongFailsThePoll) {
  // Regression: with a wrong password the report said connected, state unknown and
  // "Unknown track", and the corrected password was never tried on the open connection.
  const std::string kDenied = "ACK [4@0] {status} you don't have permission for \"status\"\n";
  struct Row {
    const char* label;
    std::vector<std::string> replies;  // after the greeting
    std::vector<std::string> sent;
  };
  const Row rows[] = {
      {"wrong password, status refused",
       {"ACK [3@0] {password} incorrect password\n", kDenied},
       {"password \"wrong\"\n", "status\n"}},
      {"status answered, current song refused",
       {"OK\n", kStatusPlaying, "ACK [4@0] {currentsong} you don't have permission for \"currentsong\"\n"},
       {"password \"wrong\"\n", "status\n", "currentsong\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    host.StoreText("Lirvo_MPD", "Password", WIDE_TEXT("wrong"));
    StartAndConnect();
    Greet();
    for (const std::string& reply : row.replies) Reply(reply);
    TrackInfo info = TrackerRecord();
    EXPECT_EQ(Info(info), -1);
    EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord()));
    EXPECT_EQ(Sent(), row.sent);
    EXPECT_EQ(PlayState(), PlayStateNone) << "a refusal is no state";
    EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ReconnectThread"});
  }

  // The password set meanwhile goes out on the next connection's first poll.
  host.StoreText("Lirvo_MPD", "Password", WIDE_TEXT("right"));
  {
    std::lock_guard guard(connectionLock);
    FreeHostMemory(serverPassword);
    serverPassword = DuplicateText(WIDE_TEXT("right"));
  }
  fakehost::RunWorkersWithoutPause();
  host.ClearSent();
  Greet();
  Reply("OK\n");
  ScriptPoll();
  EXPECT_EQ(InfoView().Text("title"), "The Title");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"password \"right\"\n", "status\n", "currentsong\n"}));
}

TEST_F(PollTest, ARefusedPasswordOrCommandAloneDoesNotFailThePoll) {
  // A server without a password refuses any; one whose default permissions suffice
  // answers the status all the same.
  host.StoreText("Lirvo_MPD", "Password", WIDE_TEXT("needless"));
  StartAndConnect();
  Greet();
  Reply("ACK [3@0] {password} incorrect password\n");
  ScriptPoll();
  EXPECT_EQ(InfoView().Text("title"), "The Title");

  SendCommand(0, CommandNext);
  Reply("ACK [4@0] {next} you don't have permission for \"next\"\n");
  ScriptPoll();
  EXPECT_EQ(InfoView().Text("title"), "The Title");
  EXPECT_TRUE(PendingWorkers().empty());
}

TEST_F(PollTest, TextsComeFromTheLatestPollOnly) {
  // Every byte of a poll is consumed, so nothing of it stands in front of the next one.
  StartAndConnect();
  Greet();
  Reply(kStatusPlaying);
  SplitNextReply(3);
  Reply(kSongFull);
  EXPECT_EQ(InfoView().Text("title"), "The Title");
  ScriptPoll(kStatusEmptyQueue, kNoSong);
  const TrackView view = InfoView();
  EXPECT_EQ(view.Text("title"), "Unknown track");
  EXPECT_EQ(view.Text("playerVersion"), "0.23.5");
}

TEST_F(PollTest, AStreamShowsTheStationsTitleOfTheMomentAtEachPoll) {
  // The station changes its title while the song, and with it the id, stays the same.
  constexpr const char* kStatusStream =
      "volume: 80\nstate: play\nsong: 0\nsongid: 9\ntime: 7:0\nelapsed: 7.012\nbitrate: 128\n"
      "audio: 44100:24:2\nOK\n";
  const auto song = [](const char* title) {
    return std::string("file: http://127.0.0.1:8000/radio.mp3\nTitle: ") + title +
           "\nName: Test Radio FM\nPos: 0\nId: 9\nOK\n";
  };
  StartAndConnect();
  ScriptFirstPoll(kStatusStream, song("Artist One - First Song").c_str());
  TrackView view = InfoView();
  EXPECT_EQ(view.Text("artist"), "Artist One");
  EXPECT_EQ(view.Text("title"), "First Song");
  EXPECT_EQ(view.Text("album"), "Test Radio FM");
  EXPECT_EQ(view.Text("fileName"), "http://127.0.0.1:8000/radio.mp3");
  EXPECT_EQ(view.Text("genre"), "Unknown genre");
  EXPECT_EQ(view.totalTime, 0);
  EXPECT_EQ(view.position, 7);

  ScriptPoll(kStatusStream, song("Artist Two - Second Song").c_str());
  view = InfoView();
  EXPECT_EQ(view.Text("artist"), "Artist Two");
  EXPECT_EQ(view.Text("title"), "Second Song");
  EXPECT_EQ(view.Text("album"), "Test Radio FM");

  // A title that holds the separator twice is split at the first: the artist rarely
  // holds one, a song's title often does.
  ScriptPoll(kStatusStream, song("Artist Three - Third Song - Live").c_str());
  view = InfoView();
  EXPECT_EQ(view.Text("artist"), "Artist Three");
  EXPECT_EQ(view.Text("title"), "Third Song - Live");
}

TEST_F(PollTest, TrackNumbersAsServersWriteThem) {
  // MPD reduces the tag to its number, a CUE sheet gives it a leading zero, and other
  // servers send the track of the tracks.
  const struct {
    const char* track;
    std::int32_t shown;
  } rows[] = {{"3", 3}, {"05", 5}, {"3/12", 3}, {"12/12", 12}};
  StartAndConnect();
  ScriptFirstPoll();
  InfoView();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.track);
    ScriptPoll(kStatusPlaying, (std::string("file: a.flac\nTrack: ") + row.track + "\nId: 1\nOK\n").c_str());
    EXPECT_EQ(InfoView().trackNumber, row.shown);
  }
}

TEST_F(PollTest, ValuesOfEveryLengthArriveWhole) {
  // A value is copied for conversion in moves of fixed size, which differ by length.
  StartAndConnect();
  ScriptFirstPoll();
  InfoView();
  for (std::size_t length = 0; length <= 300; ++length) {
    SCOPED_TRACE(length);
    std::string title;
    for (std::size_t i = 0; i < length; ++i) title += static_cast<char>('a' + (i * 7) % 26);
    const std::string song = "Title: " + title + "\nId: 1\nOK\n";
    ScriptPoll(kStatusPlaying, song.c_str());
    EXPECT_EQ(InfoView().Text("title"), title.substr(0, kMaxValueBytes));
  }
}

TEST_F(PollTest, SplitRepliesAreReceivedToTheirEnd) {
  struct Row {
    const char* label;
    int greetingParts, statusParts, songParts;
  };
  const Row rows[] = {
      {"greeting in two", 2, 1, 1},
      {"status in five", 1, 5, 1},
      {"current song in forty", 1, 1, 40},
      {"all split", 3, 4, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    StartAndConnect();
    SplitNextReply(row.greetingParts);
    Greet();
    SplitNextReply(row.statusParts);
    Reply(kStatusPlaying);
    SplitNextReply(row.songParts);
    Reply(kSongFull);
    const TrackView view = InfoView();
    EXPECT_EQ(view.Text("title"), "The Title");
    EXPECT_EQ(view.volume, 80);
    EXPECT_EQ(view.Text("playerVersion"), "0.23.5");
    EXPECT_EQ(host.Receives(), row.greetingParts + row.statusParts + row.songParts);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"status\n", "currentsong\n"}));
    EXPECT_TRUE(PendingWorkers().empty());
  }
}

TEST_F(PollTest, ARepliedCommandIsTakenBeforeThePollsOwnReplies) {
  StartAndConnect();
  ScriptFirstPoll();
  InfoView();
  SendCommand(0, CommandNext);
  SendCommand(0, CommandPause);
  EXPECT_EQ(PendingReplies(), 2);
  host.ClearCalls();

  Reply("ACK [55@0] {next} Not playing\n");
  Reply("OK\n");
  ScriptPoll(kStatusStopped, kSongFull);
  const TrackView view = InfoView();
  EXPECT_EQ(Exchange(), (std::vector<std::string>{kReceive, kReceive, kSendStatus, kReceive, kSendCurrentSong,
                                                  kReceive}));
  EXPECT_EQ(PendingReplies(), 0);
  EXPECT_EQ(PlayState(), PlayStateStopped);
  EXPECT_EQ(view.Text("title"), "The Title");
}

TEST_F(PollTest, ACommandSentBeforeTheFirstPollIsTakenAfterTheGreeting) {
  host.StoreText("Lirvo_MPD", "Password", WIDE_TEXT("secret"));
  StartAndConnect();
  SendCommand(0, CommandStop);
  Greet();
  Reply("OK\n");  // the reply to "stop", which the server sent before the password came
  Reply("OK\n");  // the password's
  ScriptPoll();
  EXPECT_EQ(InfoView().Text("title"), "The Title");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"stop\n", "password \"secret\"\n", "status\n", "currentsong\n"}));
  EXPECT_EQ(host.ScriptedReceivesLeft(), 0u);
}

TEST_F(PollTest, TheVersionIsTheGreetingsAndKeptToFifteenCharacters) {
  StartAndConnect();
  Greet("0.23.5-with-a-long-suffix");
  ScriptPoll();
  EXPECT_EQ(InfoView().Text("playerVersion"), "0.23.5-with-a-long-suffix");
  EXPECT_EQ(VersionKept(), "0.23.5-with-a-l");

  // A title with MPD in it is no greeting.
  ScriptPoll(kStatusPlaying, "file: my.flac\nTitle: My MPD Song\nOK\n");
  const TrackView view = InfoView();
  EXPECT_EQ(view.Text("title"), "My MPD Song");
  EXPECT_EQ(view.Text("playerVersion"), "0.23.5-with-a-l");
  EXPECT_EQ(VersionKept(), "0.23.5-with-a-l");
  EXPECT_EQ(GreetingSeen(), 1);
}

TEST_F(PollTest, TheVersionKeptIsCutAtACharacterBoundary) {
  // What later polls show: the 15 bytes kept of the version, never half a character.
  const struct {
    const char* label;
    const char* version;
    const char* kept;
  } rows[] = {
      {"15 bytes, a character of two at the end", "0.23.5-long-\u00e9x", "0.23.5-long-\u00e9x"},
      {"a character of two across the edge", "0.23.5-longer-\u00e9", "0.23.5-longer-"},
      {"a character of three across the edge", "0.23.5-abc\u20ac\u20ac", "0.23.5-abc\u20ac"},
      {"a character of four across the edge", "0.23.5-abcde\U0001F600", "0.23.5-abcde"},
      {"a character of four that ends at the edge", "0.23.5-abcd\U0001F600", "0.23.5-abcd\U0001F600"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    StartAndConnect();
    Greet(row.version);
    ScriptPoll();
    EXPECT_EQ(InfoView().Text("playerVersion"), row.version);
    ScriptPoll();
    EXPECT_EQ(InfoView().Text("playerVersion"), row.kept);
    EXPECT_EQ(VersionKept(), row.kept);
  }
}

TEST_F(PollTest, AFirstLineThatIsNoGreetingFailsThePollAtOnce) {
  // Regression: a peer whose first line was no MPD greeting had every other poll wait
  // five seconds for a second greeting that never came.
  struct Row {
    const char* label;
    const char* firstBytes;
  };
  const Row rows[] = {
      {"another protocol's greeting", "OK XYZ 1.0\n"},
      {"a web server", "HTTP/1.1 400 Bad Request\r\n"},
      {"a line not ended yet", "SSH-2.0-"},
      {"a greeting of the wrong case", "ok mpd 0.23.5\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    StartAndConnect();
    Reply(row.firstBytes);
    ScriptPoll();
    TrackInfo info = TrackerRecord();
    EXPECT_EQ(Info(info), -1);
    EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord()));
    EXPECT_EQ(Exchange(), std::vector<std::string>{kReceive}) << "nothing sent, nothing more waited for";
    EXPECT_EQ(host.TimeWaited(), std::chrono::milliseconds(0));
    EXPECT_EQ(GreetingSeen(), 0);
    EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ReconnectThread"});
  }
}

TEST_F(PollTest, AGreetingInPiecesIsWaitedFor) {
  StartAndConnect();
  Reply("OK");
  Reply(" MP");
  Reply("D 0.24.0\n");
  ScriptPoll();
  EXPECT_EQ(InfoView().Text("playerVersion"), "0.24.0");
}

TEST_F(PollTest, RepliesWithoutAnyKeyGiveTheDefaults) {
  StartAndConnect();
  ScriptFirstPoll("state: play\nOK\n", "OK\n");
  const TrackView view = InfoView();
  EXPECT_EQ(view.Text("fileName"), "");
  EXPECT_EQ(view.Text("artist"), "Unknown artist");
  EXPECT_EQ(view.Text("year"), "Unknown year");
  EXPECT_EQ(view.volume, -1);
  EXPECT_EQ(view.position, 0);
  EXPECT_EQ(PlayState(), PlayStatePlaying);
  EXPECT_EQ(GreetingSeen(), 1);
}

TEST_F(PollTest, AFailedPollChangesNothing) {
  StartAndConnect();
  ScriptFirstPoll();
  InfoView();
  TrackInfo before;
  std::string versionBefore;
  std::int32_t stateBefore;
  {
    std::lock_guard guard(connectionLock);
    before = snapshot;
    versionBefore = versionKept;
    stateBefore = playState;
  }
  Reply(kStatusStopped);
  FailNextReceive();
  TrackInfo info = TrackerRecord();
  EXPECT_EQ(Info(info), -1);
  EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord()));
  std::lock_guard guard(connectionLock);
  EXPECT_EQ(std::memcmp(&snapshot, &before, sizeof before), 0);
  EXPECT_EQ(versionKept, versionBefore);
  EXPECT_EQ(playState, stateBefore);
  EXPECT_EQ(greetingSeen, 1);
}

TEST_F(PollTest, AReportDescribesOneSong) {
  // Regression: when the song changed between the two requests, the report paired one
  // song's file, title and length with the next one's rate, elapsed time and state.
  const std::string statusOf1 = "state: play\nsongid: 1\ntime: 200:201\naudio: 8000:16:2\nOK\n";
  const std::string statusOf2 = "state: play\nsongid: 2\ntime: 0:30\naudio: 22050:16:2\nOK\n";
  const std::string song1 = "file: one.flac\nTitle: One\nTime: 201\nId: 1\nOK\n";
  const std::string song2 = "file: two.flac\nTitle: Two\nTime: 30\nId: 2\nOK\n";
  struct Row {
    const char* label;
    std::vector<std::string> replies;  // status and current song, in turn
    int result;
    std::string title;
    std::int32_t sampleRate, totalTime;
  };
  const Row rows[] = {
      {"one song", {statusOf1, song1}, 0, "One", 8000, 201},
      {"changed after the status: asked again", {statusOf1, song2, statusOf2, song2}, 0, "Two", 22050, 30},
      {"changed twice", {statusOf1, song2, statusOf2, song1, statusOf1, song1}, 0, "One", 8000, 201},
      {"never settles: a clean failure",
       {statusOf1, song2, statusOf2, song1, statusOf1, song2}, -1, "", 0, 0},
      {"a server that names no song is taken at its word",
       {"state: play\naudio: 8000:16:2\nOK\n", "file: x\nTitle: X\nTime: 5\nOK\n"}, 0, "X", 8000, 5},
      {"a song without an id is taken at its word", {statusOf1, "file: x\nTitle: X\nTime: 5\nOK\n"}, 0, "X", 8000, 5},
      // Regression: when the queue was cleared between the two requests, the report was
      // "playing" with the song's rates and elapsed time but no file and no tags.
      {"the queue emptied after the status: asked again",
       {statusOf1, "OK\n", "state: stop\nplaylistlength: 0\nOK\n", "OK\n"}, 0, "Unknown track", 0, 0},
      // Regression: a queue filled and played between the two requests showed "stopped"
      // with the new song's file and tags, a moment the server never was in.
      {"a stopped status that names no song beside a song with an id: asked again",
       {"state: stop\nplaylistlength: 0\nOK\n", "file: x\nTitle: X\nTime: 5\nId: 4\nOK\n",
        "state: play\nsongid: 4\ntime: 0:5\naudio: 44100:16:2\nOK\n", "file: x\nTitle: X\nTime: 5\nId: 4\nOK\n"},
       0, "X", 44100, 5},
      {"emptied and refilled at every ask: a clean failure",
       {statusOf1, "OK\n", statusOf2, "OK\n", statusOf1, "OK\n"}, -1, "", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ScriptFreshConnection(row.replies);
    TrackInfo info = TrackerRecord();
    const int result = Info(info);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(Sent().size(), row.replies.size());
    EXPECT_EQ(host.ScriptedReceivesLeft(), 0u);
    if (result == 0) {
      EXPECT_EQ(Narrow(info.title), row.title);
      EXPECT_EQ(info.sampleRate, row.sampleRate);
      EXPECT_EQ(info.totalTime, row.totalTime);
      fakehost::ReleaseTrackTexts(info);
      EXPECT_TRUE(PendingWorkers().empty());
    } else {
      EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord()));
      EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ReconnectThread"});
    }
  }
}

TEST_F(PollTest, AConnectionWhosePollFailedIsNotPolledAgainBeforeTheReconnect) {
  // Regression: a poll made after a failed one, before the reconnect closed the
  // connection, took the failed poll's late bytes for its own replies, or waited five
  // seconds for a greeting that had come already.
  StartAndConnect();
  Greet();
  Reply("ACK [4@0] {status} you don't have permission for \"status\"\n");
  EXPECT_EQ(onPlayerGetStatus(0, 0), -1);
  host.ClearCalls();
  EXPECT_EQ(onPlayerGetStatus(0, 0), -1);
  EXPECT_EQ(onPlayerCheck(0, 0), 3);
  TrackInfo info = TrackerRecord();
  EXPECT_EQ(Info(info), -1);
  EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord()));
  EXPECT_TRUE(Exchange().empty()) << "nothing sent or received on the failed connection";
  EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ReconnectThread"}) << "one reconnect, not one per request";

  fakehost::RunWorkersWithoutPause();
  ScriptFirstPoll();
  EXPECT_EQ(InfoView().Text("title"), "The Title");
}

TEST_F(PollTest, TheWholeExchangeEndsWithinFiveSecondsOfItsFirstWait) {
  // Regression: each receive waited its own five seconds, and the deadline was looked at
  // only when one returned, so a server that sent a byte every four seconds held one
  // poll (and the lock that commands and the options page wait for) for a minute.
  using std::chrono::milliseconds;
  struct Row {
    const char* label;
    std::vector<std::pair<int, std::string>> replies;  // each after its delay in ms
    int result;
    milliseconds waited;  // on the fake clock
  };
  const std::string endless = "volume: 80\nstate: play\nsongid: 1\n";
  std::vector<std::pair<int, std::string>> trickled = {{0, "OK MPD 0.23.5\n"}};
  for (char byte : endless) trickled.emplace_back(4000, std::string(1, byte));
  std::vector<std::pair<int, std::string>> quick = {{0, "OK MPD 0.23.5\n"}};
  for (char byte : endless) quick.emplace_back(900, std::string(1, byte));
  const Row rows[] = {
      {"a byte every 4 s", trickled, -1, milliseconds(5000)},
      {"a byte every 0.9 s, never ended", quick, -1, milliseconds(4500)},
      {"each reply slow, all three too slow together",
       {{2000, "OK MPD 0.23.5\n"}, {2000, kStatusPlaying}, {2000, kSongFull}}, -1, milliseconds(5000)},
      {"each reply slow, all three in time together",
       {{1500, "OK MPD 0.23.5\n"}, {1500, kStatusPlaying}, {1500, kSongFull}}, 0, milliseconds(4500)},
      {"silent", {}, -1, milliseconds(5000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    StartAndConnect();
    for (const auto& [delay, text] : row.replies) host.ReplyAfter(milliseconds(delay), text);
    TrackInfo info = TrackerRecord();
    const int result = Info(info);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(host.TimeWaited(), row.waited);
    if (result == 0) {
      fakehost::ReleaseTrackTexts(info);
    } else {
      EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord()));
    }
  }
}

TEST_F(PollTest, EachReceiveWaitsAtMostTheWholeSecondsLeft) {
  StartAndConnect();
  Greet();
  host.Trickle("vol", std::chrono::milliseconds(1500));  // three bytes of a reply that never ends
  EXPECT_EQ(InfoAndRelease(), -1);
  // The host waits in whole seconds: 5 for the first bytes, then what is left rounded
  // down, and once less than a second is left, one last look that does not wait.
  EXPECT_EQ(CallsTo("ReceiveMore"),
            (std::vector<std::string>{"ReceiveMore(rb1, 5)", "ReceiveMore(rb1, 5)", "ReceiveMore(rb1, 3)",
                                      "ReceiveMore(rb1, 2)", "ReceiveMore(rb1, 0)"}));
  EXPECT_EQ(host.TimeWaited(), std::chrono::milliseconds(4500));

  // The next connection's poll has its own five seconds.
  fakehost::RunWorkersWithoutPause();
  host.ClearCalls();
  ScriptFirstPoll();
  EXPECT_EQ(InfoView().Text("title"), "The Title");
  EXPECT_EQ(CallsTo("ReceiveMore"), std::vector<std::string>(3, "ReceiveMore(rb2, 5)"));
}

TEST_F(PollTest, AReconnectThatCannotStartLeavesThePlayerAbleToRecover) {
  // Regression: with no thread for the reconnect, the connection stayed marked as
  // awaiting it, and every request failed at once until the tracker's deinit.
  StartAndConnect();
  host.FailNextWorkerStart();
  FailNextReceive();
  EXPECT_EQ(onPlayerGetStatus(0, 0), -1);
  EXPECT_EQ(Closes(), (std::vector<std::string>{"CloseNetHandle(rb1)", "CloseNetHandle(conn1)"}));
  EXPECT_EQ(InstalledConnection(), nullptr);
  EXPECT_TRUE(PendingWorkers().empty());

  // The next request finds no connection and starts an attempt, as after any close.
  EXPECT_EQ(onPlayerGetStatus(0, 0), 0);
  EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ConnectThread"});
  RunWorkers();
  ScriptFirstPoll();
  EXPECT_EQ(InfoView().Text("title"), "The Title");
  ExpectOnlyInstalledHandlesOpen();
}

TEST_F(PollTest, AReplyInManyPiecesIsTakenWhole) {
  // Regression: a reply that came a byte at a time failed every poll after 64 receives.
  StartAndConnect();
  Greet();
  SplitNextReply(static_cast<int>(std::strlen(kStatusPlaying)));
  Reply(kStatusPlaying);
  SplitNextReply(static_cast<int>(std::strlen(kSongFull)));
  Reply(kSongFull);
  const TrackView view = InfoView();
  EXPECT_EQ(view.Text("title"), "The Title");
  EXPECT_EQ(view.sampleRate, 44100);
  EXPECT_EQ(host.Receives(), 1 + static_cast<int>(std::strlen(kStatusPlaying) + std::strlen(kSongFull)));
  EXPECT_TRUE(PendingWorkers().empty());
}

TEST_F(PollTest, AKeyThatEndsItsLineTakesTheNextLineFromALaterReceive) {
  StartAndConnect();
  Greet();
  Reply(kStatusPlaying);
  Reply("file: a.flac\nTitle:\n");
  Reply("The Next Line\nId: 1\nOK\n");
  EXPECT_EQ(InfoView().Text("title"), "The Next Line");
}

TEST_F(PollTest, ASilentServerFailsThePollInsteadOfReportingDefaults) {
  struct Row {
    const char* label;
    std::vector<std::string> chunks;  // delivered, then nothing
    std::vector<std::string> sent;
  };
  const Row rows[] = {
      {"no greeting", {}, {}},
      {"half a greeting", {"OK MPD 0."}, {}},
      {"no status reply", {"OK MPD 0.23.5\n"}, {"status\n"}},
      {"half a status reply", {"OK MPD 0.23.5\n", "volume: 80\nstate: play\n"}, {"status\n"}},
      {"no current-song reply", {"OK MPD 0.23.5\n", kStatusPlaying}, {"status\n", "currentsong\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    StartAndConnect();
    for (const std::string& chunk : row.chunks) Reply(chunk);
    DeliverNothing();
    TrackInfo info = TrackerRecord();
    EXPECT_EQ(Info(info), -1);
    EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord()));
    EXPECT_EQ(Sent(), row.sent);
    EXPECT_EQ(host.Receives(), static_cast<int>(row.chunks.size()) + 1);
    EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ReconnectThread"});
  }
}

}  // namespace
}  // namespace lirvo_test
