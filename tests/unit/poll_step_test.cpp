// The poll against peers that are out of step with it or send what no server of this
// protocol sends, and against the program's own pauses: what it reports must be true of
// one reply to one request, or a failure that comes at once.
#include <chrono>
#include <string>
#include <vector>

#include "mpd/commands.h"
#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using PollStepTest = PluginTest;

TEST_F(PollStepTest, WhatNoServerSendsFailsThePollAtOnce) {
  // Regression: a NUL cut the title short and the rest of the song was lost, a status
  // with a NUL gave state "unknown", one before the last OK held the poll for its whole
  // 5 s; an unasked "changed: player" and OK before each status made every report wrong.
  const std::string nul(1, '\0');
  const struct {
    const char* label;
    std::vector<std::string> replies;  // after the greeting
  } rows[] = {
      {"a NUL inside a title", {kStatusPlaying, "file: a.flac\nTitle: Half" + nul + "Whole\nId: 1\nOK\n"}},
      {"a NUL inside the status", {"volume: 80\nstate: pl" + nul + "ay\nsongid: 1\nOK\n", kSongFull}},
      {"a NUL just before the last OK", {kStatusPlaying, "file: a.flac\nId: 1\n" + nul + "OK\n"}},
      {"a NUL arriving alone", {kStatusPlaying, nul, kSongFull}},
      {"a status reply without a state", {"volume: 80\nsongid: 1\nOK\n", kSongFull}},
      {"an unasked reply before the status", {"changed: player\nOK\n", kStatusPlaying, kSongFull}},
      {"an unasked line after the current song", {kStatusPlaying, std::string(kSongFull) + "changed: player\nOK\n"}},
      {"one stray byte after the current song", {kStatusPlaying, std::string(kSongFull) + "x"}},
      {"the current song's reply where the status belongs", {kSongFull, kStatusPlaying}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ScriptFreshConnection(row.replies);
    TrackInfo info = TrackerRecord();
    EXPECT_EQ(Info(info), -1);
    EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord())) << "a failed poll writes nothing";
    EXPECT_EQ(host.TimeWaited(), milliseconds(0)) << "the failure comes with the bytes, not after a wait";
    EXPECT_EQ(PlayState(), PlayStateNone);
    EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ReconnectThread"}) << "and the poll starts afresh";
  }
}

TEST_F(PollStepTest, BytesThatCameWhenNoReplyWasOwedFailTheNextPoll) {
  // Regression: a line that came after a poll's last receive was read by the next poll as
  // the first line of its status reply, and every report showed its volume.
  const struct {
    const char* label;
    void (*script)(fakehost::FakeHost& host);
    std::vector<std::string> sent;  // by the failed poll, and the command before it
  } rows[] = {
      {"a line after the last poll's end", [](fakehost::FakeHost& host) { host.ReplyUnasked("volume: 99\n"); }, {}},
      {"one byte, sent apart", [](fakehost::FakeHost& host) { host.ReplyUnasked("x"); }, {}},
      {"a line after a command's reply",
       [](fakehost::FakeHost& host) {
         SendCommand(0, CommandPause);
         host.Reply("OK\nvolume: 99\n");
       },
       {"pause 1\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    StartAndConnect();
    ScriptFirstPoll();
    EXPECT_EQ(InfoView().volume, 80);
    host.ClearSent();
    row.script(host);
    ScriptPoll();
    TrackInfo info = TrackerRecord();
    EXPECT_EQ(Info(info), -1);
    EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord())) << "a failed poll writes nothing";
    EXPECT_EQ(Sent(), row.sent) << "no request is sent after bytes that nobody asked for";
    EXPECT_EQ(host.TimeWaited(), milliseconds(0));
    EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ReconnectThread"});
  }

  // A greeting with more after it: nothing was asked yet.
  Restart();
  StartAndConnect();
  Reply("OK MPD 0.23.5\nvolume: 99\n");
  ScriptPoll();
  EXPECT_EQ(InfoAndRelease(), -1);
  EXPECT_EQ(Sent(), std::vector<std::string>{});
}

TEST_F(PollStepTest, BytesBeyondAReplyFailThePollBeforeItsNextRequest) {
  // Regression: an unasked reply that came right behind the status reply was taken for
  // the current song's, and the next poll failed on the real one, named by the tracker
  // as a song that kept changing.
  const std::string kUnasked = "changed: player\nOK\n";
  const struct {
    const char* label;
    const WideChar* password;
    std::vector<std::string> replies;  // after the greeting, one receive each
    std::vector<std::string> sent;
  } rows[] = {
      {"behind the status reply", WIDE_TEXT(""), {kStatusEmptyQueue + kUnasked, kNoSong}, {"status\n"}},
      {"behind the password's reply", WIDE_TEXT("secret"), {"OK\n" + kUnasked, kStatusEmptyQueue, kNoSong},
       {"password \"secret\"\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    host.StoreText("Lirvo_MPD", "Password", row.password);
    StartAndConnect();
    Greet();
    for (const std::string& reply : row.replies) Reply(reply);
    EXPECT_EQ(InfoAndRelease(), -1);
    EXPECT_EQ(Sent(), row.sent) << "nothing more is asked of a server that is out of step";
    EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ReconnectThread"});
  }
}

TEST_F(PollStepTest, LinesEndingInCarriageReturnAndLineFeedAreReadAsLines) {
  // Regression: "OK\r" ended no reply, so every poll of such a peer waited 5 s and failed.
  auto crlf = [](std::string text) {
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, 1, '\r');
    return text;
  };
  StartAndConnect();
  host.Reply(crlf("OK MPD 0.23.5\n"));
  Reply(crlf(kStatusPlaying));
  Reply(crlf(kSongFull));
  const TrackView view = InfoView();
  EXPECT_EQ(host.TimeWaited(), milliseconds(0));
  EXPECT_EQ(view.Text("title"), "The Title");
  EXPECT_EQ(view.Text("fileName"), "music/track.flac");
  EXPECT_EQ(view.Text("year"), "2001-05-06");
  EXPECT_EQ(view.Text("playerVersion"), "0.23.5");
  EXPECT_EQ(view.position, 12);
  EXPECT_EQ(view.sampleRate, 44100);
  EXPECT_EQ(PlayState(), PlayStatePlaying);
}

TEST_F(PollStepTest, TheVersionIsTheGreetingsFirstWord) {
  StartAndConnect();
  Greet("0.23.5 x x x x");
  ScriptPoll();
  EXPECT_EQ(InfoView().Text("playerVersion"), "0.23.5");
  EXPECT_EQ(VersionKept(), "0.23.5");
}

TEST_F(PollStepTest, TheProgramsOwnPauseIsNotTheServers) {
  // Regression: when the program stopped for 6 s in the middle of a poll, the poll gave
  // up on a server that had answered at once and named it "had not ended".
  auto receives = [](std::vector<int> waits) {
    std::vector<std::string> calls;
    for (int wait : waits) calls.push_back("ReceiveMore(rb1, " + std::to_string(wait) + ")");
    return calls;
  };
  const struct {
    const char* label;
    int pausedReceive;  // 1: the greeting's, 2: the status's, 3: the current song's
    std::vector<int> waits;  // what each receive was asked to wait: the paused one is not counted
  } rows[] = {
      {"during the greeting's receive", 1, {5, 5, 3}},
      {"during the status's receive", 2, {5, 3, 3}},
      {"during the current song's receive", 3, {5, 3, 2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Restart();
    StartAndConnect();
    host.PauseAtReceive(row.pausedReceive, seconds(6));
    host.ReplyAfter(milliseconds(1500), "OK MPD 0.23.5\n");
    host.ReplyAfter(milliseconds(1500), kStatusPlaying);
    host.ReplyAfter(milliseconds(1500), kSongFull);
    EXPECT_EQ(InfoView().Text("title"), "The Title");
    EXPECT_EQ(CallsTo("ReceiveMore"), receives(row.waits));
  }
}

TEST_F(PollStepTest, APauseBetweenTwoReceivesIsNotTheServers) {
  // The program stops after the status came at 2.5 s, before the current song is asked
  // for; the song comes 2 s after that request. The server took 4.5 s of its 5.
  for (const milliseconds pause : {milliseconds(1500), milliseconds(1900)}) {
    SCOPED_TRACE(pause.count());
    Restart();
    StartAndConnect();
    ScriptFirstPoll();
    InfoView();
    host.ReplyAfter(milliseconds(2500), kStatusPlaying);
    host.PauseAtSend(2, pause);  // the status's send, then the current song's
    host.ReplyAfter(milliseconds(2000), kSongFull);
    EXPECT_EQ(InfoView().Text("title"), "The Title");
  }
}

TEST_F(PollStepTest, APauseDoesNotLengthenTheServersTime) {
  // A pause in one receive sets that receive aside; the others still share 5 s.
  StartAndConnect();
  host.PauseAtReceive(1, seconds(6));
  host.ReplyAfter(milliseconds(0), "OK MPD 0.23.5\n");
  host.ReplyAfter(milliseconds(2500), kStatusPlaying);
  host.ReplyAfter(milliseconds(2500), kSongFull);
  EXPECT_EQ(InfoAndRelease(), -1) << "5 s of the server's own slowness is over its bound";
  EXPECT_LE(host.TimeWaited(), milliseconds(5000));

  // A server silent through a pause had the whole wait: that is still its failure.
  Restart();
  StartAndConnect();
  host.PauseAtReceive(1, seconds(6));
  EXPECT_EQ(InfoAndRelease(), -1);
}

TEST_F(PollStepTest, BytesThatCameAreTakenBeforeThePollGivesUp) {
  // With less than a second left the host cannot be asked to wait, but what has come by
  // then is taken: the status at 4.6 s and the song at once end in time.
  StartAndConnect();
  Greet();
  host.ReplyAfter(milliseconds(4600), kStatusPlaying);
  Reply(kSongFull);
  EXPECT_EQ(InfoView().Text("title"), "The Title");
  EXPECT_EQ(CallsTo("ReceiveMore"), (std::vector<std::string>{"ReceiveMore(rb1, 5)", "ReceiveMore(rb1, 5)",
                                                              "ReceiveMore(rb1, 0)"}));

  // One look only: a reply that has not come by then fails the poll without a wait.
  Restart();
  StartAndConnect();
  Greet();
  host.ReplyAfter(milliseconds(4600), kStatusPlaying);
  host.ReplyAfter(milliseconds(100), kSongFull);
  EXPECT_EQ(InfoAndRelease(), -1);
  EXPECT_EQ(host.TimeWaited(), milliseconds(4600));
}

}  // namespace
}  // namespace lirvo_test
