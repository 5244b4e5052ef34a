// The program's command line and reports, without a host: what a user types is read as
// meant, and what the program prints is valid JSON and readable times.
#include <algorithm>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "mpd/commands.h"
#include "platform/talvane/program/cli_args.h"
#include "platform/talvane/program/cli_report.h"
#include "platform/talvane/program/host_password.h"
#include "platform/talvane/program/text_width.h"

namespace talvane::cli {
namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsUtf8) {
  struct Case {
    const char* label;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "Ada Sine", "\"Ada Sine\""},
      {"quote and backslash", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"named control characters", "a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
      {"other control characters", std::string("x\x01y\x1f", 4), "\"x\\u0001y\\u001f\""},
      // JSON would take DEL and C1 as they are; a terminal that is shown the line would not.
      {"delete", "a\x7f", "\"a\\u007f\""},
      {"C1 control (CSI)", "x\xC2\x9By", "\"x\\u009by\""},
      {"last C1 control", "\xC2\x9F", "\"\\u009f\""},
      {"first character past C1 kept", "\xC2\xA0", "\"\xC2\xA0\""},
      {"multi-byte UTF-8 passes through", "Ævintýri — 夜の歌 ♫ 𝄞", "\"Ævintýri — 夜の歌 ♫ 𝄞\""},
      {"stray continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence at the end", "ok\xE6\x97", "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"empty", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(JsonString(c.text), c.json);
    EXPECT_TRUE(IsValidUtf8(JsonString(c.text)));
  }
}

TEST(FormatJson, HasExactlyTheReportMembersInOrder) {
  lirvo::NowPlaying now;
  now.connected = true;
  now.state = 2;
  now.Text(&TrackInfo::artist) = "A \"quoted\" artist";
  now.Text(&TrackInfo::title) = "T";
  now.Text(&TrackInfo::year) = "2021";
  now.Text(&TrackInfo::playerVersion) = "0.23.5";
  now.numbers.bitrate = 320;
  now.numbers.sampleRate = 44100;
  now.numbers.trackNumber = 3;
  now.numbers.totalTime = 245;
  now.numbers.position = -7;
  now.numbers.volume = -1;
  EXPECT_EQ(FormatJson(now),
            "{\"connected\":true,\"state\":\"paused\",\"artist\":\"A \\\"quoted\\\" artist\","
            "\"title\":\"T\",\"album\":\"\",\"genre\":\"\",\"year\":\"2021\",\"fileName\":\"\","
            "\"playerVersion\":\"0.23.5\",\"bitrate\":320,\"sampleRate\":44100,"
            "\"trackNumber\":3,\"totalTime\":245,\"position\":-7,\"volume\":-1,\"nothingQueued\":false}");
}

// The names cover 0 to 3; 4 and the values on both sides of the range must come out as "unknown"
// rather than fail or index past a table.
TEST(FormatJson, NamesEveryState) {
  const std::vector<std::pair<std::int32_t, std::string>> states = {
      {0, "none"}, {1, "playing"}, {2, "paused"}, {3, "stopped"}, {4, "unknown"},
      {-1, "unknown"}, {5, "unknown"}};
  for (const auto& [state, name] : states) {
    SCOPED_TRACE(state);
    lirvo::NowPlaying now;
    now.state = state;
    // Looks for the one member only, since the full layout is pinned by the test above.
    EXPECT_NE(FormatJson(now).find("\"state\":\"" + name + "\""), std::string::npos);
  }
}

// Minutes are not carried into hours, so 3600 s reads 60:00. The largest 32-bit value is 35791394
// minutes and 7 seconds, and a negative time shows as zero.
TEST(FormatClock, ShowsMinutesAndSeconds) {
  const std::vector<std::pair<std::int32_t, std::string>> cases = {
      {0, "0:00"},      {5, "0:05"},      {59, "0:59"},     {60, "1:00"},
      {245, "4:05"},    {3600, "60:00"},  {-3, "0:00"},     {2147483647, "35791394:07"}};
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(FormatClock(seconds), text);
  }
}

// With ten cells, position 50 of 100 fills 50 * 10 / 100 = 5. Positions outside the song are held
// to an empty or a full bar, and a total of 0 must give an empty bar instead of a division by
// zero.
TEST(ProgressBar, FillsByShareAndStaysInsideItsWidth) {
  struct Case {
    const char* label;
    std::int32_t position, total;
    std::string bar;
  };
  const Case cases[] = {
      {"start", 0, 100, "[----------]"},
      {"half", 50, 100, "[#####-----]"},
      {"end", 100, 100, "[##########]"},
      {"past the end", 250, 100, "[##########]"},
      {"unknown length", 30, 0, "[----------]"},
      {"negative position", -5, 100, "[----------]"},
      {"large numbers", 2147483647, 2147483647, "[##########]"},
  };
  // The row of large numbers needs wider arithmetic than 32 bits if the position is multiplied by
  // the width first: 2147483647 * 10 does not fit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ProgressBar(c.position, c.total, 10), c.bar);
  }
}

TEST(ServerAddress, WritesEachKindOfHost) {
  EXPECT_EQ((ServerAddress{"127.0.0.1", "6600"}.Text()), "127.0.0.1:6600");
  EXPECT_EQ((ServerAddress{"::1", "6600"}.Text()), "[::1]:6600");
  EXPECT_EQ((ServerAddress{"/run/mpd/socket", "6600"}.Text()), "/run/mpd/socket");
  EXPECT_EQ((ServerAddress{"@mpd", "6600"}.Text()), "@mpd");
  EXPECT_EQ((ServerAddress{"the configured server", ""}.Text()), "the configured server");
}

TEST(FormatLine, SaysWhenItIsNotConnected) {
  lirvo::NowPlaying now;
  // A default NowPlaying has state 0 and is not connected, so the line carries the word for that
  // state and the address, and no song.
  EXPECT_EQ(FormatLine(now, {"127.0.0.1", "6601"}), "none | not connected to 127.0.0.1:6601");
  now.connected = true;
  now.state = 1;
  now.Text(&TrackInfo::artist) = "Ada Sine";
  now.Text(&TrackInfo::title) = "Album Artist First";
  now.numbers.position = 65;
  now.numbers.totalTime = 90;
  const std::string line = FormatLine(now, {"127.0.0.1", "6601"});
  // rfind with position 0 can match only at the start, so this tests the prefix; the rest of the
  // line is checked piece by piece below.
  EXPECT_EQ(line.rfind("playing | Ada Sine - Album Artist First", 0), 0u) << line;
  EXPECT_NE(line.find("1:05/1:30"), std::string::npos) << line;
  EXPECT_EQ(line.find("not connected"), std::string::npos) << line;
}

// Regression: the line report (of --once, command and the piped live view) wrote the
// server's texts as they came, so that a tag could clear the screen or set the window's
// title of whoever read it; only the screen escaped them.
TEST(FormatLineAndView, ShowTheServersTextsInOneForm) {
  const std::string sent = "E\\\xBD\x1B]0;title\x07\xC2\x9B";
  const std::string shown = "E\\\\\\xBD\\x1B]0;title\\x07\\xC2\\x9B";
  const struct {
    const char* label;
    const WideChar* TrackInfo::*field;
    std::string inLine;
    std::string inView;
  } cases[] = {
      {"artist", &TrackInfo::artist, "playing | " + shown + " - ", "  Artist   " + shown + "\n"},
      {"title", &TrackInfo::title, " - " + shown + " | ", "  Title    " + shown + "\n"},
      {"album", &TrackInfo::album, " | " + shown + " (", "  Album    " + shown + "\n"},
      {"year", &TrackInfo::year, " (" + shown + ")", "  Year     " + shown + "\n"},
      {"version", &TrackInfo::playerVersion, "MPD " + shown + " at ", "  Server   MPD " + shown + " at "},
      {"file", &TrackInfo::fileName, " (x) | " + shown + " | 0:00/0:00", "  File     " + shown + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    lirvo::NowPlaying now;
    now.connected = true;
    now.state = 1;
    for (const TrackTextField& field : kTrackTextFields) now.Text(field.member) = "x";
    now.Text(c.field) = sent;
    const std::string line = FormatLine(now, {"127.0.0.1", "6601"});
    EXPECT_NE(line.find(c.inLine), std::string::npos) << line;
    const std::string view = FormatView(now, {"127.0.0.1", "6601"}, KeyHelp::CtrlCOnly);
    EXPECT_NE(view.find(c.inView), std::string::npos) << view;
    // What is written passes the door as it is.
    EXPECT_EQ(PrintableText(line), line);
  }
}

TEST(FormatLineViewAndJson, SayWhyTheLastAttemptFailedAndThatTheyTryAgain) {
  // Regression: the screen said "connecting to ... ..." for as long as the server was
  // down, the lines "not connected to ..." and the JSON nothing at all.
  using talvane::ConnectFailure;
  struct Case {
    const char* label;
    talvane::ConnectOutcome lastAttempt;
    std::string because;  // empty: nothing to tell but that it connects
  };
  const Case cases[] = {
      {"no attempt has ended", {0, ConnectFailure::None, "", 0}, ""},
      {"refused", {3, ConnectFailure::Refused, "", 5}, "the connection was refused (nothing listens there)"},
      {"a name that does not resolve", {1, ConnectFailure::NameUnresolved, "Name or service not known", 5},
       "the name does not resolve (Name or service not known)"},
      {"no answer", {1, ConnectFailure::NoAnswer, "", 5}, "nothing answered within 5 s"},
      // The last attempt connected; the connection went since, and another is on its way.
      {"the last attempt connected", {4, ConnectFailure::None, "", 5}, ""},
      {"quitting", {2, ConnectFailure::ShutDown, "", 5}, ""},
  };
  const ServerAddress server{"127.0.0.1", "6601"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lirvo::NowPlaying now;
    now.lastAttempt = c.lastAttempt;
    const std::string line = FormatLine(now, server);
    const std::string view = FormatView(now, server, KeyHelp::Line);
    const std::string json = FormatJson(now);
    if (c.because.empty()) {
      EXPECT_EQ(line, "none | not connected to 127.0.0.1:6601");
      EXPECT_NE(view.find("  Server   connecting to 127.0.0.1:6601 ...\n"), std::string::npos) << view;
      EXPECT_EQ(json, FormatJson(lirvo::NowPlaying{}));
      continue;
    }
    EXPECT_EQ(line, "none | not connected to 127.0.0.1:6601: " + c.because + "; trying again");
    EXPECT_NE(view.find("  State    not connected\n  Server   127.0.0.1:6601, trying again\n  Why      " +
                        c.because + "\n"),
              std::string::npos)
        << view;
    const std::string members = FormatJson(lirvo::NowPlaying{});
    EXPECT_EQ(json, members.substr(0, members.size() - 1) + ",\"connectError\":" + JsonString(c.because) + "}");
  }
  // A connected tick tells no attempt's failure, whatever the last one was.
  lirvo::NowPlaying connected;
  connected.connected = true;
  connected.lastAttempt = {3, ConnectFailure::Refused, "", 5};
  EXPECT_EQ(FormatJson(connected).find("connectError"), std::string::npos);
  EXPECT_EQ(FormatLine(connected, server).find("trying again"), std::string::npos);
}

TEST(FormatLineAndView, AStreamWithoutALengthShowsItsElapsedTimeLive) {
  struct Case {
    const char* label;
    std::string fileName;
    std::string fileShown;  // on the view's line of its own, and in the line
    std::int32_t totalTime;
    std::string clock;     // in the line, between bars
    std::string viewLine;  // the view's line of the bar and the clock
  };
  const std::string bar = "[" + std::string(40, '-') + "]";
  const Case cases[] = {
      {"internet radio", "http://127.0.0.1:8000/radio.mp3", "http://127.0.0.1:8000/radio.mp3", 0, "live 0:07",
       "           live 0:07\n"},
      {"a stream whose length is known", "https://podcasts.example/episode.mp3",
       "https://podcasts.example/episode.mp3", 1800, "0:07/30:00", "           " + bar + " 0:07 / 30:00\n"},
      {"a local file", "music/song.flac", "song.flac", 245, "0:07/4:05",
       "           [#" + std::string(39, '-') + "] 0:07 / 4:05\n"},
      {"a local file whose length is unknown", "music/song.flac", "song.flac", 0, "0:07/0:00",
       "           " + bar + " 0:07 / 0:00\n"},
      {"a file: URL is a local file", "file:///music/song.flac", "song.flac", 0, "0:07/0:00",
       "           " + bar + " 0:07 / 0:00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lirvo::NowPlaying now;
    now.connected = true;
    now.state = 1;
    now.Text(&TrackInfo::artist) = "Artist One";
    now.Text(&TrackInfo::title) = "First Song";
    now.Text(&TrackInfo::album) = "Test Radio FM";
    now.Text(&TrackInfo::fileName) = c.fileName;
    now.numbers.position = 7;
    now.numbers.totalTime = c.totalTime;
    now.numbers.sampleRate = 44100;
    now.numbers.bitrate = 128;
    const std::string line = FormatLine(now, {"127.0.0.1", "6601"});
    EXPECT_EQ(line.rfind("playing | Artist One - First Song | Test Radio FM | " + c.fileShown + " | " + c.clock +
                             " | 44100 Hz 128 kbps",
                         0),
              0u)
        << line;
    const std::string view = FormatView(now, {"127.0.0.1", "6601"}, KeyHelp::Line);
    EXPECT_NE(view.find("  Album    Test Radio FM\n"), std::string::npos) << view;
    EXPECT_NE(view.find("  Track    \n  File     " + c.fileShown + "\n" + c.viewLine), std::string::npos) << view;
  }
}

TEST(FailureText, NamesWhatFailedAndWhereInTheServersOwnWords) {
  using lirvo::FailureKind;
  struct Case {
    lirvo::Failure failure;
    std::string words;
  };
  const Case cases[] = {
      {{FailureKind::Refused, "ACK [3@0] {password} incorrect password"},
       "the MPD server at [::1]:6601 refused the password: ACK [3@0] {password} incorrect password"},
      {{FailureKind::NoAnswer, ""}, "the MPD server at [::1]:6601 did not answer in time"},
      {{FailureKind::Cut, ""}, "the connection to the MPD server at [::1]:6601 was cut"},
      {{FailureKind::TooLarge, ""}, "the MPD server at [::1]:6601 sent a reply too large to take"},
      {{FailureKind::NotMpd, "SSH-2.0-OpenSSH_9.2p1"},
       "the server at [::1]:6601 is no MPD server: its first line was \"SSH-2.0-OpenSSH_9.2p1\""},
      // What a server sends is never obeyed by the terminal it is shown on.
      {{FailureKind::NotMpd, "\x1B[2J"}, "the server at [::1]:6601 is no MPD server: its first line was \"\\x1B[2J\""},
      {{FailureKind::Unfinished, ""}, "a reply of the MPD server at [::1]:6601 had not ended when the poll gave up"},
      {{FailureKind::SongKeptChanging, ""},
       "the song on the MPD server at [::1]:6601 kept changing while it was asked"},
      {{FailureKind::NulByte, ""}, "the MPD server at [::1]:6601 sent a NUL byte in a reply"},
      {{FailureKind::OutOfStep, "a status reply without a state"},
       "the replies of the MPD server at [::1]:6601 were out of step: a status reply without a state"},
      // The server's own backslash doubled, so that its "\xBD" differs from a byte 0xBD.
      {{FailureKind::Refused, "ACK [2@0] {x} E\\\xBD E\\xBD"},
       "the MPD server at [::1]:6601 refused the command x (a bad argument): ACK [2@0] {x} E\\\\\\xBD E\\\\xBD"},
      {{FailureKind::StateKeptChanging, ""}, "the player's state kept changing while it was asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(FailureText(c.failure, {"::1", "6601"}), c.words);
    lirvo::NowPlaying now;
    now.connected = true;  // the check passed, a later handler failed
    now.failure = c.failure;
    EXPECT_EQ(FormatLine(now, {"::1", "6601"}), "failed | " + c.words);
    const std::string view = FormatView(now, {"::1", "6601"}, KeyHelp::Line);
    EXPECT_NE(view.find("  State    failed\n"), std::string::npos) << view;
    EXPECT_NE(view.find(c.words), std::string::npos) << view;
    EXPECT_FALSE(now.Reported());
  }
}

TEST(FailureText, SaysWhatTheServerRefusedBeforeItsOwnWords) {
  // Regression: the server's line came first, so that a terminal's width cut the cause
  // ("refused: ACK [3@0] {password} incor…" at 80 columns).
  struct Case {
    const char* label;
    std::string line;
    std::string said;  // after "the MPD server at 127.0.0.1:6600 refused "
  };
  const Case cases[] = {
      {"a wrong password", "ACK [3@0] {password} incorrect password", "the password"},
      {"no password where one is needed", "ACK [4@0] {status} you don't have permission for \"status\"",
       "the status (no permission)"},
      {"the current song", "ACK [4@0] {currentsong} you don't have permission for \"currentsong\"",
       "the current song (no permission)"},
      {"a playback command of a reader", "ACK [4@0] {next} you don't have permission for \"next\"",
       "the command next (no permission)"},
      {"a command the server does not know", "ACK [5@0] {stauts} unknown command \"stauts\"",
       "the command stauts (an unknown command)"},
      {"a bad argument", "ACK [2@0] {play} Bad song index", "the command play (a bad argument)"},
      {"next while stopped", "ACK [55@0] {next} Not playing", "the command next (nothing is playing)"},
      {"a code of its own", "ACK [50@1] {play} No such song", "the command play"},
      {"no command named", "ACK [5@0] {} unknown command", "a request (an unknown command)"},
      {"no braces", "ACK [4@0] no permission", "a request (no permission)"},
      {"no code", "ACK no code at all", "a request"},
      {"a code that is no number", "ACK [x@0] {status} odd", "the status"},
      // The command is the server's text too.
      {"a command with a control in it", "ACK [5@0] {a\x1B[2Jb} unknown", "the command a\\x1B[2Jb (an unknown command)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FailureText({lirvo::FailureKind::Refused, c.line}, {"127.0.0.1", "6600"}),
              "the MPD server at 127.0.0.1:6600 refused " + c.said + ": " + PeerText(c.line));
  }
}

TEST(ConnectFailureText, SaysWhyTheLastAttemptFailed) {
  using talvane::ConnectFailure;
  struct Case {
    talvane::ConnectOutcome outcome;
    std::string words;
  };
  const Case cases[] = {
      {{1, ConnectFailure::Refused, "", 5}, "the connection was refused (nothing listens there)"},
      {{1, ConnectFailure::NameUnresolved, "Name or service not known", 5},
       "the name does not resolve (Name or service not known)"},
      {{1, ConnectFailure::ResolverFailed, "Temporary failure in name resolution", 5},
       "the name could not be resolved now (Temporary failure in name resolution)"},
      {{1, ConnectFailure::NoSuchPath, "", 5}, "the socket path does not exist"},
      {{1, ConnectFailure::NotASocket, "", 5}, "the path is no socket"},
      {{1, ConnectFailure::NoAnswer, "", 5}, "nothing answered within 5 s"},
      {{1, ConnectFailure::NameTooSlow, "", 5}, "the name took longer than 5 s to resolve"},
      {{1, ConnectFailure::Other, "Network is unreachable", 5}, "the connection failed (Network is unreachable)"},
      {{0, ConnectFailure::None, "", 0}, "no attempt to connect had ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(ConnectFailureText(c.outcome), c.words);
  }
}

// What the plug-in fills when the server has no current song: its texts' defaults and
// no file.
lirvo::NowPlaying StoppedWithNothingQueued() {
  lirvo::NowPlaying now;
  now.connected = true;
  now.trackKnown = true;
  now.state = PlayStateStopped;
  now.Text(&TrackInfo::artist) = "Unknown artist";
  now.Text(&TrackInfo::title) = "Unknown track";
  now.Text(&TrackInfo::album) = "Unknown album";
  now.Text(&TrackInfo::genre) = "Unknown genre";
  now.Text(&TrackInfo::year) = "Unknown year";
  now.Text(&TrackInfo::playerVersion) = "0.23.5";
  now.numbers.volume = 100;
  return now;
}

// Regression: a stopped server with an empty queue was shown as a song of default texts
// ("Unknown artist - Unknown track | Unknown album (Unknown year) | 0:00/0:00"), and a
// stopped one with rates of 0 Hz and 0 kbps.
TEST(FormatLineAndView, NothingQueuedIsNoSongAndAStoppedPlayerHasNoRates) {
  struct Case {
    const char* label;
    std::int32_t state;
    std::string fileName;
    std::string line;
    std::vector<std::string> inView, notInView;
    bool nothingQueued;
  };
  const std::string server = " | MPD 0.23.5 at 127.0.0.1:6601";
  const Case cases[] = {
      {"stopped, nothing queued", PlayStateStopped, "", "stopped | nothing queued | vol 100" + server,
       {"  State    stopped\n  Song     nothing queued\n  Volume   100%\n"}, {"Unknown", "Hz", "File", "0:00"}, true},
      {"stopped on a song", PlayStateStopped, "tones/a.flac",
       "stopped | Ada Sine - A | Unknown album (Unknown year) | a.flac | 0:00/0:30 | vol 100" + server,
       {"  Title    A\n", "  File     a.flac\n", "0:00 / 0:30\n  Volume   100%\n"}, {"Hz", "nothing queued"}, false},
      {"paused on a song", PlayStatePaused, "tones/a.flac",
       "paused | Ada Sine - A | Unknown album (Unknown year) | a.flac | 0:12/0:30 | 8000 Hz 25 kbps vol 100" + server,
       {"  Format   8000 Hz, 25 kbps\n"}, {"nothing queued"}, false},
      {"playing a song with no tags: its file says what plays", PlayStatePlaying, "tones/untagged.flac",
       "playing | Unknown artist - Unknown track | Unknown album (Unknown year) | untagged.flac | 0:12/0:30 | 8000 Hz "
       "25 kbps vol 100" + server,
       {"  Title    Unknown track\n", "  File     untagged.flac\n"}, {"nothing queued"}, false},
      {"playing a song", PlayStatePlaying, "tones/a.flac",
       "playing | Ada Sine - A | Unknown album (Unknown year) | a.flac | 0:12/0:30 | 8000 Hz 25 kbps vol 100" + server,
       {"  Format   8000 Hz, 25 kbps\n"}, {"nothing queued"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    lirvo::NowPlaying now = StoppedWithNothingQueued();
    now.state = c.state;
    if (!c.fileName.empty()) {
      now.Text(&TrackInfo::fileName) = c.fileName;
      if (c.fileName != "tones/untagged.flac") {
        now.Text(&TrackInfo::artist) = "Ada Sine";
        now.Text(&TrackInfo::title) = "A";
      }
      now.numbers.totalTime = 30;
      if (c.state != PlayStateStopped) {
        now.numbers.position = 12;
        now.numbers.sampleRate = 8000;
        now.numbers.bitrate = 25;
      }
    }
    EXPECT_EQ(FormatLine(now, {"127.0.0.1", "6601"}), c.line);
    const std::string view = FormatView(now, {"127.0.0.1", "6601"}, KeyHelp::Line);
    for (const std::string& shown : c.inView) EXPECT_NE(view.find(shown), std::string::npos) << shown << "\n" << view;
    for (const std::string& absent : c.notInView) EXPECT_EQ(view.find(absent), std::string::npos) << absent << "\n" << view;
    const std::string json = FormatJson(now);
    EXPECT_NE(json.find(std::string("\"nothingQueued\":") + (c.nothingQueued ? "true" : "false")), std::string::npos)
        << json;
    // The JSON's members keep their meaning: the texts the player filled.
    EXPECT_NE(json.find("\"album\":\"Unknown album\""), std::string::npos) << json;
  }
  // Nothing is known of the queue of a player that is not connected.
  EXPECT_NE(FormatJson(lirvo::NowPlaying{}).find("\"nothingQueued\":false"), std::string::npos);
}

// Regression: at 40 columns the bar kept its 40 cells, and the elapsed time and the
// length were cut off the line.
TEST(FormatView, TheBarShrinksSoThatTheClockShows) {
  struct Case {
    int columns;
    int barCells;  // 0 for no bar
  };
  const Case cases[] = {{0, 40}, {200, 40}, {80, 40}, {65, 40}, {64, 39}, {40, 15}, {29, 4}, {28, 0}, {20, 0}};
  lirvo::NowPlaying now = StoppedWithNothingQueued();
  now.state = PlayStatePlaying;
  now.Text(&TrackInfo::fileName) = "a.flac";
  now.numbers.position = 65;
  now.numbers.totalTime = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string view = FormatView(now, {"127.0.0.1", "6601"}, KeyHelp::Line, c.columns);
    const std::string line = "           " + (c.barCells > 0 ? ProgressBar(65, 90, c.barCells) + " " : "") + "1:05 / 1:30\n";
    EXPECT_NE(view.find("\n" + line), std::string::npos) << view;
    if (c.columns >= 22) {
      EXPECT_LE(TextColumns(line.substr(0, line.size() - 1)), c.columns);
    }
  }
}

TEST(LineFormat, ShowsTheNamedMembersAndDropsGroupsWithAnEmptyOne) {
  lirvo::NowPlaying now = StoppedWithNothingQueued();
  now.state = PlayStatePlaying;
  now.Text(&TrackInfo::artist) = "Ada Sine";
  now.Text(&TrackInfo::title) = "First";
  now.Text(&TrackInfo::album) = "";
  now.Text(&TrackInfo::year) = "2021";
  now.Text(&TrackInfo::fileName) = "music/a.flac";
  now.numbers.position = 65;
  now.numbers.totalTime = 90;
  now.numbers.trackNumber = 3;
  now.numbers.volume = -1;
  struct Case {
    const char* label;
    std::string format;
    lirvo::NowPlaying now;
    std::string error;
    std::string line;
  };
  lirvo::NowPlaying withControls = now;
  withControls.Text(&TrackInfo::title) = "E\\\xBD\x1B[2J";
  const Case cases[] = {
      {"texts by the JSON's names", "%artist% - %title%", now, "", "Ada Sine - First"},
      {"numbers as digits, the state by name", "%state% %position%/%totalTime% #%trackNumber% vol %volume%", now,
       "", "playing 65/90 #3 vol -1"},
      {"flags", "%connected% %nothingQueued%", now, "", "true false"},
      {"the file as the server names it", "%fileName%", now, "", "music/a.flac"},
      {"a group whose names are set is kept", "[%artist% - ]%title%", now, "", "Ada Sine - First"},
      {"a group with an empty name is dropped", "%title%[ on %album%]", now, "", "First"},
      {"an inner group dropped keeps the outer", "[%artist%[ (%album%)] - ]%title%", now, "", "Ada Sine - First"},
      {"an outer group dropped takes its inner", "[%album%[ %year%]]%title%", now, "", "First"},
      {"a group that names nothing is kept", "[x]", now, "", "x"},
      {"no error when nothing failed", "[failed: %error%]ok", now, "", "ok"},
      {"percent sign and escapes", "100%% \\[%year%\\] \\\\", now, "", "100% [2021] \\"},
      {"text as typed", "\xE2\x99\xAB %title%", now, "", "\xE2\x99\xAB First"},
      {"what the server sent is shown, never obeyed", "%title%", withControls, "", "E\\\\\\xBD\\x1B[2J"},
      {"a failed tick: the not-connected report and what failed", "%connected% %state%[: %error%]",
       lirvo::NowPlaying{}, "the connection to the MPD server at 127.0.0.1:6601 was cut",
       "false none: the connection to the MPD server at 127.0.0.1:6601 was cut"},
      {"not connected: every text empty", "[%artist% - %title%]%state%", lirvo::NowPlaying{}, "", "none"},
      {"nothing queued: no song's texts", "[%artist% - %title% ]%state% %playerVersion%", StoppedWithNothingQueued(),
       "", "stopped 0.23.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    const std::optional<LineFormat> format = LineFormat::Parse(c.format, ReportMemberNames(), &error);
    ASSERT_TRUE(format) << error;
    EXPECT_EQ(FormatReport(*format, c.now, c.error), c.line);
  }
}

TEST(LineFormat, RefusesWhatItCannotRead) {
  struct Case {
    const char* label;
    std::string format;
    std::string said;
  };
  const Case cases[] = {
      {"an unknown name, and the names there are", "%artist% - %name%", "%name%, which the report does not have; it has %connected%"},
      {"a name spelt otherwise than the JSON's", "%Artist%", "%Artist%"},
      {"mpc's name for a member of another name", "%file%", "%file%"},
      {"a percent sign left open", "100% done", "no % closes"},
      {"a group left open", "[%artist% - %title%", "no ] closes"},
      {"a bracket that closes nothing", "%title%]", "no [ opened"},
      {"a backslash before a letter", "%title%\\n", "backslash"},
      {"a backslash at the end", "%title%\\", "backslash"},
      {"nothing at all", "", "needs a template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    EXPECT_FALSE(LineFormat::Parse(c.format, ReportMemberNames(), &error));
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
  }
}

// The error is added as the last member and its quotes are escaped like those of other texts.
TEST(FormatJson, AFailedTickCarriesItsError) {
  const std::string json = FormatJson(lirvo::NowPlaying{}, "the \"server\" was cut");
  // The expected text is the plain JSON without its closing brace, then the error member and a new
  // brace. This way the test holds whatever the other members are, as long as the error leaves
  // them unchanged.
  EXPECT_EQ(json, FormatJson(lirvo::NowPlaying{}).substr(0, FormatJson(lirvo::NowPlaying{}).size() - 1) +
                      ",\"error\":\"the \\\"server\\\" was cut\"}");
}

// Each rejected byte is written as \xNN with upper-case hex digits. Validity alone does not
// decide: C2 9B is well-formed UTF-8 but encodes the control U+009B, so both its bytes are
// escaped, while C2 A0, just past that range, is kept.
TEST(PrintableText, EscapesWhatIsNotTextAndWhatATerminalWouldObey) {
  struct Case {
    const char* label;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "now-playing", "now-playing"},
      {"UTF-8 kept", "Ævintýri 夜の歌 🎵", "Ævintýri 夜の歌 🎵"},
      {"stray byte", "a\xFFz", "a\\xFFz"},
      {"cut sequence at the end", "ok\xE6\x97", "ok\\xE6\\x97"},
      {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"escape sequence", "\x1B[2J", "\\x1B[2J"},
      {"line break and tab", "a\nb\tc", "a\\x0Ab\\x09c"},
      {"delete", "a\x7F", "a\\x7F"},
      {"C1 control, escaped byte by byte", "x\xC2\x9By", "x\\xC2\\x9By"},
      {"first character past C1 kept", "\xC2\xA0", "\xC2\xA0"},
      {"backslash kept as it is", "C:\\talvane", "C:\\talvane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PrintableText(c.text), c.shown);
    // Even for broken input the result is valid UTF-8, because stray bytes are written out as
    // ASCII.
    EXPECT_TRUE(IsValidUtf8(PrintableText(c.text)));
  }
}

// Regression: a server's own backslash was shown bare beside the escapes, so the bytes E,
// \, 0xBD could not be told from E, \, x, B, D.
TEST(PeerText, DoublesThePeersBackslashesSoNoTwoTextsLookAlike) {
  const struct {
    const char* label;
    std::string text;
    std::string shown;
  } cases[] = {
      {"a backslash before a stray byte", "E\\\xBD", "E\\\\\\xBD"},
      {"a backslash before the letters of an escape", "E\\xBD", "E\\\\xBD"},
      {"a stray byte alone", "E\xBD", "E\\xBD"},
      {"AC\\DC", "AC\\DC", "AC\\\\DC"},
      {"controls escaped as PrintableText does", "a\x1B[2J\n", "a\\x1B[2J\\x0A"},
      {"UTF-8 kept", "Ævintýri 夜の歌", "Ævintýri 夜の歌"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PeerText(c.text), c.shown);
    // A message that holds it goes through PrintableText on its way out, unchanged.
    EXPECT_EQ(PrintableText(PeerText(c.text)), c.shown);
  }
  EXPECT_NE(PeerText("E\\\xBD"), PeerText("E\\xBD"));
  // The live view's screen, whose lines are escaped as they are drawn, shows the song so.
  lirvo::NowPlaying now;
  now.connected = true;
  now.Text(&TrackInfo::title) = "E\\\xBD";
  const std::string view = FormatView(now, {"::1", "6601"}, KeyHelp::CtrlCOnly);
  EXPECT_NE(view.find("  Title    E\\\\\\xBD\n"), std::string::npos) << view;
}

// Columns are counted per character, not per byte: the three ideographs take nine bytes but six
// columns. Hangul written in parts counts 2 for the leading consonant and 0 for the vowel and the
// final, so it is as wide as the composed syllable.
TEST(TextColumns, WideCharactersTakeTwoAndMarksNone) {
  struct Case {
    const char* label;
    std::string text;
    int columns;
  };
  const Case cases[] = {
      {"ASCII", "Ada Sine", 8},
      {"Latin with accents, precomposed", "Bj\xC3\xB6rk", 5},
      {"combining acute after e", "e\xCC\x81", 1},
      {"CJK ideographs", "\xE5\xA4\x9C\xE3\x81\xAE\xE6\xAD\x8C", 6},  // 夜の歌
      {"fullwidth A", "\xEF\xBC\xA1", 2},
      {"Hangul syllable", "\xED\x95\x9C", 2},
      {"Hangul in parts: leading, vowel, final", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 2},
      {"emoji shown as a picture", "\xF0\x9F\x8E\xB5", 2},  // 🎵
      {"emoji beyond plane 1's first block", "\xF0\x9F\xA5\xB0", 2},  // 🥰
      {"zero width joiner", "\xE2\x80\x8D", 0},
      {"variation selector 16", "\xEF\xB8\x8F", 0},
      {"musical note, narrow", "\xE2\x99\xAB", 1},  // ♫
      {"an ideograph of plane 2", "\xF0\xA0\x80\x80", 2},
      {"a stray byte counts one", "a\xFF", 2},
  };
  // A byte that is no valid character must still take a column: "a" and a stray FF give 1 + 1 = 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TextColumns(c.text), c.columns);
  }
}

// When a line is too wide, the ellipsis takes one column and whole characters fill the rest.
// "abcdef" in 5 columns keeps 4 letters; "a" and two ideographs, 5 columns wide, keep 1 + 2
// columns in a width of 4. A combining mark takes no column and stays or goes with the letter
// before it.
TEST(FitToColumns, CutsWholeCharactersAndMarksTheCut) {
  const std::string e = "\xE2\x80\xA6";  // the ellipsis
  struct Case {
    const char* label;
    std::string line;
    int columns;
    std::string fitted;
  };
  const Case cases[] = {
      {"fits exactly", "abcde", 5, "abcde"},
      {"one column over", "abcdef", 5, "abcd" + e},
      {"empty", "", 3, ""},
      {"wide characters on the edge go whole", "\xE5\xA4\x9C\xE5\xA4\x9C\xE5\xA4\x9C", 5,
       "\xE5\xA4\x9C\xE5\xA4\x9C" + e},
      {"a wide character that would straddle the edge", "a\xE5\xA4\x9C\xE5\xA4\x9C", 4,
       "a\xE5\xA4\x9C" + e},
      {"a mark stays with its letter", "abe\xCC\x81xyz", 4, "abe\xCC\x81" + e},
      {"a mark goes with its letter", "abcde\xCC\x81x", 5, "abcd" + e},
      {"an emoji is never split", "ab\xF0\x9F\x8E\xB5" "cd", 4, "ab" + e},
      {"wide text that fits exactly", "\xE5\xA4\x9C\xE5\xA4\x9C", 4, "\xE5\xA4\x9C\xE5\xA4\x9C"},
      {"one column leaves only the ellipsis", "abc", 1, e},
      {"no column, nothing", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FitToColumns(c.line, c.columns), c.fitted);
    // The result may be narrower than asked: "ab", an emoji and "cd" in 4 columns leaves 3 for
    // text, the emoji needs 2 after "ab", and the line ends up 3 wide. The max keeps the bound at
    // zero should a row use a negative width.
    EXPECT_LE(TextColumns(FitToColumns(c.line, c.columns)), std::max(c.columns, 0));
  }
}

// Taking the vector by value lets the tests write the arguments as a braced list.
ParseResult Parse(std::vector<std::string> args) { return ParseCommandLine(args); }

TEST(ParseCommandLine, ReadsEachSubcommand) {
  ParseResult r = Parse({"--profile", "/p", "--plugins=/q", "now-playing", "--once", "--json",
                         "--interval=0.25", "--wait", "0"});
  ASSERT_TRUE(r.invocation) << r.error;
  EXPECT_EQ(r.invocation->action, Action::NowPlaying);
  EXPECT_EQ(r.invocation->profile, "/p");
  EXPECT_EQ(r.invocation->plugins, "/q");
  EXPECT_TRUE(r.invocation->once);
  EXPECT_TRUE(r.invocation->json);
  EXPECT_DOUBLE_EQ(r.invocation->intervalSeconds, 0.25);
  EXPECT_DOUBLE_EQ(r.invocation->waitSeconds, 0.0);

  r = Parse({"now-playing"});
  ASSERT_TRUE(r.invocation) << r.error;
  EXPECT_FALSE(r.invocation->once);
  EXPECT_DOUBLE_EQ(r.invocation->intervalSeconds, 1.0);
  EXPECT_DOUBLE_EQ(r.invocation->waitSeconds, 5.0);

  const std::vector<std::pair<std::string, std::int32_t>> commands = {
      {"previous", CommandPrevious}, {"playpause", CommandPlayPause}, {"pause", CommandPause},
      {"stop", CommandStop}, {"next", CommandNext}, {"toggle", kToggle}};
  for (const auto& [name, code] : commands) {
    SCOPED_TRACE(name);
    r = Parse({"command", name});
    ASSERT_TRUE(r.invocation) << r.error;
    EXPECT_EQ(r.invocation->action, Action::Command);
    EXPECT_EQ(r.invocation->commandCode, code);
  }
  // Every command the program offers is one the test knows the code of.
  for (const PlaybackCommand& command : kPlaybackCommands) {
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [&](const auto& known) { return known.first == command.name; }))
        << command.name << " is offered but not tried here";
  }

  r = Parse({"options", "--server", "::1", "--port", "65535", "--password-stdin"});
  ASSERT_TRUE(r.invocation) << r.error;
  EXPECT_EQ(r.invocation->typed[SettingServer], "::1");
  EXPECT_EQ(r.invocation->typed[SettingPort], "65535");
  EXPECT_FALSE(r.invocation->typed[SettingPassword]);
  EXPECT_TRUE(r.invocation->fromInput[SettingPassword]);
  EXPECT_FALSE(r.invocation->fromInput[SettingServer] || r.invocation->fromInput[SettingPort]);

  r = Parse({"options"});
  ASSERT_TRUE(r.invocation) << r.error;
  for (const OptionFlag& flag : kOptionFlags) {
    SCOPED_TRACE(flag.flag);
    EXPECT_FALSE(r.invocation->typed[flag.setting] || r.invocation->fromInput[flag.setting]);
  }
}

// Each flag of options sets its own setting and no other, in both spellings of a valued
// flag, and the help names it; one from standard input takes no value.
TEST(ParseCommandLine, EachOptionsFlagSetsItsOwnSetting) {
  // The cases come from kOptionFlags itself, so a new flag is tested without a new row. 6601
  // serves as the value because it has to be accepted by each flag that takes an argument, the
  // port included.
  const std::string usage = UsageText();
  for (const OptionFlag& flag : kOptionFlags) {
    SCOPED_TRACE(flag.flag);
    // The opening bracket in the search makes sure the flag stands in the usage as an optional
    // item of its own, not just somewhere in a sentence.
    EXPECT_NE(usage.find(std::string("[") + flag.flag), std::string::npos) << usage;
    std::vector<std::vector<std::string>> spellings;
    if (flag.value == FlagValue::Argument) {
      spellings = {{"options", flag.flag, "6601"}, {"options", std::string(flag.flag) + "=6601"}};
    } else {
      spellings = {{"options", flag.flag}};
      // A value attached to a flag that reads standard input must be refused with a clear message,
      // not ignored.
      const ParseResult valued = Parse({"options", std::string(flag.flag) + "=x"});
      EXPECT_FALSE(valued.invocation);
      EXPECT_NE(valued.error.find("takes no value"), std::string::npos) << valued.error;
    }
    for (const std::vector<std::string>& args : spellings) {
      const ParseResult r = Parse(args);
      ASSERT_TRUE(r.invocation) << r.error;
      // Goes through all the settings, not only the flag's own, so a flag that writes to a second
      // setting fails. The own setting is either typed or marked for input, depending on the
      // flag's kind.
      for (const Setting& setting : kSettings) {
        const bool own = setting.id == flag.setting;
        EXPECT_EQ(r.invocation->typed[setting.id].has_value(), own && flag.value == FlagValue::Argument) << setting.key;
        EXPECT_EQ(r.invocation->fromInput[setting.id], own && flag.value == FlagValue::FirstLineOfInput) << setting.key;
      }
    }
  }
}

TEST(ParseCommandLine, TakesPortsFrom0To65535AndNamesWhatIsWrongWithTheRest) {
  for (const char* port : {"0", "-0", "6600", "65535", "065535", "+5"}) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(Parse({"options", "--port", port}).invocation);
  }
  // {port, what the line says}. Regression: a port of many digits "wanted a whole number"
  // (it is one); past 65535 the page would keep another port's low 16 bits.
  const std::pair<const char*, const char*> refused[] = {
      {"", "wants a whole number, not ''"},
      {"abc", "wants a whole number, not"},
      {"66o0", "wants a whole number, not"},
      {"12 ", "wants a whole number, not"},
      {" 12", "wants a whole number, not"},
      {"1.5", "wants a whole number, not"},
      {"0x10", "wants a whole number, not"},
      {"--5", "wants a whole number, not"},
      {"5-", "wants a whole number, not"},
      {"-1", "wants a whole number from 0 up"},
      {"-99999999999999999999", "wants a whole number from 0 up"},
      {"65536", "is too large: a port is at most 65535"},
      {"70000", "is too large"},
      {"2147483648", "is too large"},
      {"99999999999999999999", "is too large: a port is at most 65535, not '99999999999999999999'"},
  };
  for (const auto& [port, said] : refused) {
    SCOPED_TRACE(port);
    const ParseResult r = Parse({"options", "--port", port});
    EXPECT_FALSE(r.invocation);
    EXPECT_NE(r.error.find(std::string("--port ") + said), std::string::npos) << r.error;
  }
}

TEST(SplitPasswordFromHost, TakesWhatStandsBeforeTheFirstAtAsThePassword) {
  // {label, text, host, password}
  struct Row {
    const char* label;
    const char* text;
    const char* host;
    std::optional<std::string> password;
  };
  const Row rows[] = {
      {"a host alone", "mpd.lan", "mpd.lan", std::nullopt},
      {"a password and a host", "secret@mpd.lan", "mpd.lan", "secret"},
      {"the host keeps its port", "secret@[::1]:6601", "[::1]:6601", "secret"},
      {"the first '@' ends the password", "se@cret@mpd.lan", "cret@mpd.lan", "se"},
      {"a leading '@' is an abstract socket", "@mpd", "@mpd", std::nullopt},
      {"an abstract socket after a password", "secret@@mpd", "@mpd", "secret"},
      {"a password and no host", "secret@", "", "secret"},
      {"a socket path", "/run/mpd/socket", "/run/mpd/socket", std::nullopt},
      {"empty", "", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const HostAndPassword split = SplitPasswordFromHost(row.text);
    EXPECT_EQ(split.host, row.host);
    EXPECT_EQ(split.password, row.password);
  }
}

TEST(ParseCommandLine, APasswordBeforeTheServersAtIsTypedAsThePassword) {
  const ParseResult r = Parse({"options", "--server", "Wh1sper@[::1]:6601"});
  ASSERT_TRUE(r.invocation) << r.error;
  EXPECT_EQ(r.invocation->typed[SettingServer], "::1");
  EXPECT_EQ(r.invocation->typed[SettingPort], "6601");
  EXPECT_EQ(r.invocation->typed[SettingPassword], "Wh1sper");
  EXPECT_TRUE(r.invocation->passwordInServer);
  // {label, arguments after "options", what the line says}; none repeats the password.
  const std::tuple<const char*, std::vector<std::string>, const char*> refused[] = {
      {"and from standard input too", {"--server", "Wh1sper@mpd.lan", "--password-stdin"}, "give it once"},
      {"with no host after it", {"--server", "Wh1sper@"}, "the server is empty"},
      {"with a bad host after it", {"--server", "Wh1sper@[::1"}, "the server '[::1' has no closing ']'"},
      {"with a port too large", {"--server", "Wh1sper@mpd.lan:70000"}, "in the server 'mpd.lan:70000' is too large"},
      {"and a port twice", {"--server", "Wh1sper@mpd.lan:1", "--port", "2"}, "the server 'mpd.lan:1' names a port"},
  };
  for (const auto& [label, args, said] : refused) {
    SCOPED_TRACE(label);
    std::vector<std::string> all = {"options"};
    all.insert(all.end(), args.begin(), args.end());
    const ParseResult refusal = Parse(all);
    EXPECT_FALSE(refusal.invocation);
    EXPECT_NE(refusal.error.find(said), std::string::npos) << refusal.error;
    EXPECT_EQ(refusal.error.find("Wh1sper"), std::string::npos) << refusal.error;
  }
}

TEST(ParseCommandLine, TakesTheServerAsTheDemoDoes) {
  struct Row {
    const char* label;
    std::vector<std::string> args;  // after "options"
    const char* host;
    std::optional<std::string> port;
  };
  const Row taken[] = {
      {"a host name", {"--server", "mpd.lan"}, "mpd.lan", std::nullopt},
      {"a host and its port", {"--server", "mpd.lan:6601"}, "mpd.lan", "6601"},
      {"IPv6 in brackets", {"--server", "[::1]"}, "::1", std::nullopt},
      {"IPv6 in brackets and its port", {"--server", "[::1]:6601"}, "::1", "6601"},
      {"bare IPv6: no port can follow", {"--server", "fe80::1%eth0"}, "fe80::1%eth0", std::nullopt},
      {"a socket path keeps its colon", {"--server", "/run/mpd:a/socket"}, "/run/mpd:a/socket", std::nullopt},
      {"--port beside a server without one", {"--port", "6602", "--server", "[::1]"}, "::1", "6602"},
  };
  for (const Row& row : taken) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> args = {"options"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const ParseResult r = Parse(args);
    ASSERT_TRUE(r.invocation) << r.error;
    EXPECT_EQ(r.invocation->typed[SettingServer], row.host);
    EXPECT_EQ(r.invocation->typed[SettingPort], row.port);
  }
  // {label, server, what the one line must say}
  const std::tuple<const char*, const char*, const char*> refused[] = {
      {"empty", "", "the server is empty"},
      {"no closing bracket", "[::1", "[ADDRESS]:PORT"},
      {"more than a port after the bracket", "[::1]x", "[ADDRESS]:PORT"},
      {"empty brackets", "[]", "names no host"},
      {"empty brackets with a port", "[]:6601", "names no host"},
      {"a port without a host", ":6601", "names no host"},
      {"nothing after the colon", "mpd.lan:", "whole number"},
      {"a port that is no number", "[::1]:http", "whole number"},
      {"a negative port", "[::1]:-1", "from 0 up"},
      {"a port past 65535", "[::1]:70000", "is too large: a port is at most 65535"},
  };
  for (const auto& [label, server, said] : refused) {
    SCOPED_TRACE(label);
    const ParseResult r = Parse({"options", "--server", server});
    EXPECT_FALSE(r.invocation);
    EXPECT_NE(r.error.find(said), std::string::npos) << r.error;
  }
  const ParseResult twice = Parse({"options", "--server", "[::1]:6601", "--port", "6601"});
  EXPECT_FALSE(twice.invocation);
  EXPECT_NE(twice.error.find("give it once"), std::string::npos) << twice.error;
}

TEST(ParseCommandLine, ReadsTheStatusBarsFlags) {
  struct Row {
    const char* label;
    std::vector<std::string> args;
    bool changes, format;
    std::int32_t code;  // for command
  };
  const Row taken[] = {
      {"changes", {"now-playing", "--changes"}, true, false, 0},
      {"changes as JSON", {"now-playing", "--changes", "--json"}, true, false, 0},
      {"changes in a form", {"now-playing", "--format=%title%", "--changes"}, true, true, 0},
      {"one report in a form", {"now-playing", "--once", "--format", "%title%"}, false, true, 0},
      {"a command in a form, the form first", {"command", "--format", "%state%", "toggle"}, false, true, kToggle},
      {"a command in a form, the form after", {"command", "next", "--format=%state%"}, false, true, CommandNext},
  };
  for (const Row& row : taken) {
    SCOPED_TRACE(row.label);
    const ParseResult r = Parse(row.args);
    ASSERT_TRUE(r.invocation) << r.error;
    EXPECT_EQ(r.invocation->changes, row.changes);
    EXPECT_EQ(r.invocation->format.has_value(), row.format);
    if (r.invocation->action == Action::Command) {
      EXPECT_EQ(r.invocation->commandCode, row.code);
    }
  }
  // {label, arguments, what the one line must say}
  const std::tuple<const char*, std::vector<std::string>, const char*> refused[] = {
      {"changes of one report", {"now-playing", "--once", "--changes"}, "give one of them"},
      {"two forms", {"now-playing", "--json", "--format", "%title%"}, "give one of them"},
      {"a form with no template", {"now-playing", "--format"}, "--format needs a value"},
      {"a form that names no member", {"command", "next", "--format", "%titel%"}, "%titel%"},
      {"two commands", {"command", "next", "stop"}, "'next' and 'stop'"},
      {"a flag command does not know", {"command", "--changes", "next"}, "--changes"},
      {"a form and no command", {"command", "--format", "%state%"}, "command needs one of toggle"},
  };
  for (const auto& [label, args, said] : refused) {
    SCOPED_TRACE(label);
    const ParseResult r = Parse(args);
    EXPECT_FALSE(r.invocation);
    EXPECT_NE(r.error.find(said), std::string::npos) << r.error;
  }
}

// A request for help wins wherever it stands, even after the unknown flag --bogus, which would
// otherwise be an error.
TEST(ParseCommandLine, HelpAndVersion) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"options", "--help"},
        {"now-playing", "--bogus", "--help"}}) {
    const ParseResult r = Parse(args);
    ASSERT_TRUE(r.invocation);
    EXPECT_EQ(r.invocation->action, Action::Help);
  }
  ParseResult r = Parse({"--version"});
  ASSERT_TRUE(r.invocation);
  EXPECT_EQ(r.invocation->action, Action::Version);
  // --version stands alone; a subcommand after it makes the line invalid instead of being ignored.
  EXPECT_FALSE(Parse({"--version", "now-playing"}).invocation);
}

}  // namespace
}  // namespace talvane::cli
