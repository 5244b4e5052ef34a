// The handlers the tracker calls: their answers without a connection, on a failed poll
// and on a good one, and the tracker's record outside the fields a player fills.
#include <functional>

#include "mpd/commands.h"
#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

using PlayerTest = PluginTest;

// Puts the same demands to several of the tracker's handlers by listing them with a label and
// calling them in a loop. Without a connection a request queues ConnectThread and answers 0; with
// one, the poll-backed handlers read the scripted replies and answer from them, or give their
// failure value and queue ReconnectThread. The replies must therefore be scripted before the
// handler is called, with the greeting only for the first poll of a connection. TrackerRecord
// supplies a prefilled record, and comparing its bytes shows whether a handler wrote to it.
struct Handler {
  const char* label;
  std::function<std::int32_t(TrackInfo&)> call;
};

// The order counts: other tests pick entries by index and match them with a list of expected
// answers. Only the info handler uses the record, whose address it takes as an integer.
const Handler kPollBacked[] = {
    {"check", [](TrackInfo&) { return onPlayerCheck(0, 0); }},
    {"status", [](TrackInfo&) { return onPlayerGetStatus(0, 0); }},
    {"info", [](TrackInfo& info) { return onPlayerGetInfo(reinterpret_cast<std::uintptr_t>(&info), 0); }},
};

TEST_F(PlayerTest, WithoutAConnectionEachRequestStartsOneAttemptAndAnswersZero) {
  // The name handler joins the list only here, because it polls nothing and so has no failure
  // value to test.
  const Handler handlers[] = {kPollBacked[0], kPollBacked[1], kPollBacked[2],
                              {"name", [](TrackInfo&) { return onPlayerGetName(0, 0); }}};
  for (const Handler& handler : handlers) {
    SCOPED_TRACE(handler.label);
    // The handler before left a connection installed, so each one needs a fresh start.
    Restart();
    Start();
    host.ClearCalls();
    TrackInfo info = TrackerRecord();
    EXPECT_EQ(handler.call(info), 0);
    EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord())) << "the record is left as the tracker passed it";
    EXPECT_EQ(Calls(), std::vector<std::string>{"StartWorkerThread(ConnectThread, 0)"});

    // Once that attempt has succeeded, the next request finds the connection.
    RunWorkers();
    EXPECT_NE(InstalledConnection(), nullptr);
  }
}

TEST_F(PlayerTest, AFailedPollAnswersEachHandlersFailureValue) {
  // In the order of kPollBacked: check, status, info. None is 0, the answer for no connection, so
  // the two cases can be told apart.
  const std::int32_t failures[] = {3, -1, -1};
  for (std::size_t i = 0; i < std::size(kPollBacked); ++i) {
    SCOPED_TRACE(kPollBacked[i].label);
    Restart();
    StartAndConnect();
    FailNextReceive();
    TrackInfo info = TrackerRecord();
    EXPECT_EQ(kPollBacked[i].call(info), failures[i]);
    EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord()));
    EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ReconnectThread"});
  }
}

TEST_F(PlayerTest, CheckAnswersWhetherTheGreetingWasSeen) {
  StartAndConnect();
  Reply("OK XYZ 1.0\n");  // a first line, but no greeting: no MPD server
  EXPECT_EQ(onPlayerCheck(0, 0), 3) << "a peer that is no MPD server fails the poll";
  // The failed poll queued a reconnect; this runs it and the attempt that follows without waiting
  // out the pause.
  fakehost::RunWorkersWithoutPause();
  ScriptFirstPoll();
  EXPECT_EQ(onPlayerCheck(0, 0), 1) << "the first poll of a connection sees the greeting";
  // No greeting is scripted this time: check still answers 1 from what the first poll saw.
  ScriptPoll();
  EXPECT_EQ(onPlayerCheck(0, 0), 1);
}

TEST_F(PlayerTest, StatusAnswersThePolledState) {
  const struct {
    const char* label;
    const char* status;
    std::int32_t answer;
  } rows[] = {
      {"playing", kStatusPlaying, PlayStatePlaying},
      {"paused", "state: pause\nOK\n", PlayStatePaused},
      {"stopped", kStatusStopped, PlayStateStopped},
      // A reply without a state is the reply to something else: a failure, which keeps
      // the state the last poll found.
      {"no state line fails", "volume: 3\nOK\n", -1},
  };
  StartAndConnect();
  // Queued once, ahead of the rows, because the greeting comes once per connection and the first
  // row's poll reads it.
  Greet();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ScriptPoll(row.status, kSongFull);
    EXPECT_EQ(onPlayerGetStatus(0, 0), row.answer);
  }
  // Relies on the row order: the failing row comes last, right after the stopped one, whose state
  // must survive it.
  EXPECT_EQ(PlayState(), PlayStateStopped);
}

TEST_F(PlayerTest, InfoWritesExactlyTheFieldsAPlayerFills) {
  StartAndConnect();
  ScriptFirstPoll();
  TrackInfo info = TrackerRecord();
  ASSERT_EQ(Info(info), 0);
  const std::vector<std::uint8_t> bytes = BytesOf(info);
  // The fields' byte ranges; every other byte is the tracker's.
  const std::pair<std::size_t, std::size_t> written[] = {{0, 32}, {40, 64}, {68, 80}, {160, 168}, {184, 188}};
  for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
    bool isField = false;
    for (const auto& [from, to] : written) isField |= offset >= from && offset < to;
    if (!isField) {
      // Checks only the bytes outside the fields. What lies inside is covered by the comparisons
      // of values that follow.
      EXPECT_EQ(bytes[offset], kTrackerByte) << "byte " << offset;
    }
  }
  EXPECT_EQ(Narrow(info.artist), "The Artist");
  EXPECT_EQ(Narrow(info.title), "The Title");
  EXPECT_EQ(Narrow(info.album), "The Album");
  EXPECT_EQ(Narrow(info.genre), "Rock");
  EXPECT_EQ(Narrow(info.year), "2001-05-06");
  EXPECT_EQ(Narrow(info.fileName), "music/track.flac");
  EXPECT_EQ(Narrow(info.playerVersion), "0.23.5");
  EXPECT_EQ(info.bitrate, 320);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.trackNumber, 3);
  EXPECT_EQ(info.totalTime, 345);
  EXPECT_EQ(info.position, 12);
  EXPECT_EQ(info.volume, 80);
  // A successful info request hands its texts to the caller, so the test has to release them as
  // the tracker would.
  fakehost::ReleaseTrackTexts(info);
}

TEST_F(PlayerTest, NumbersBeforeAnyPollThatFoundThemAreZero) {
  StartAndConnect();
  // The status has a state line and nothing else, so each number checked here is a default and not
  // something that was parsed.
  ScriptFirstPoll("state: stop\nOK\n", kNoSong);
  const TrackView view = InfoView();
  EXPECT_EQ(view.bitrate, 0);
  EXPECT_EQ(view.sampleRate, 0);
  EXPECT_EQ(view.trackNumber, 0);
  EXPECT_EQ(view.totalTime, 0);
  EXPECT_EQ(view.position, 0);
  EXPECT_EQ(view.volume, -1) << "no volume line: the server has no mixer";
}

TEST_F(PlayerTest, NameWhileConnectedStartsNothing) {
  StartAndConnect();
  EXPECT_EQ(onPlayerGetName(0, 0), 0);
  // StartAndConnect leaves an empty log, so a worker started by the name request would show here.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(PlayerTest, InitWhileConnectedStartsAnAttemptThatLeavesTheConnectionAlone) {
  StartAndConnect();
  ScriptFirstPoll();
  InfoView();
  const ConnectionHandle before = InstalledConnection();
  host.ClearCalls();
  // Init queues an attempt whether or not a connection exists; it is left to the worker to find
  // one installed.
  EXPECT_EQ(onPlayerInit(0, 0), 0);
  EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ConnectThread"});
  RunWorkers();
  EXPECT_EQ(InstalledConnection(), before);
  // With no close logged and only the installed handles open, the extra attempt can't have opened
  // a second connection.
  EXPECT_TRUE(Closes().empty());
  ExpectOnlyInstalledHandlesOpen();
  // The connection goes on serving as it was.
  ScriptPoll();
  EXPECT_EQ(InfoView().Text("title"), "The Title");
}

TEST_F(PlayerTest, DeinitClosesAndTheNextRequestConnectsAgain) {
  StartAndConnect();
  EXPECT_EQ(onPlayerDeinit(0, 0), 0);
  // The handler closes both handles itself, the receive buffer first, without handing the work to
  // a worker thread.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"CloseNetHandle(rb1)", "CloseNetHandle(conn1)"}));
  EXPECT_EQ(InstalledConnection(), nullptr);
  EXPECT_EQ(InstalledReceiveBuffer(), nullptr);
  EXPECT_TRUE(PendingWorkers().empty()) << "deinit starts no attempt";

  EXPECT_EQ(onPlayerGetStatus(0, 0), 0);
  RunWorkers();
  EXPECT_EQ(host.NameOf(InstalledConnection()), "conn2");
  // The new connection sends its own greeting, so a script without one would not do for this poll.
  ScriptFirstPoll();
  EXPECT_EQ(onPlayerCheck(0, 0), 1);
}

}  // namespace
}  // namespace lirvo_test
