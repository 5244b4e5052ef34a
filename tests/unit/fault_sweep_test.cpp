// One scripted first-poll session replayed with its N-th receive failing, or bringing
// nothing, for every N: each run must end in the reconnect path, with the tracker's
// record untouched, the old handles closed in order and nothing leaked.
#include "mpd/commands.h"
#include "plugin/plugin.h"
#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

enum class Fault { Fail, Nothing };

// The session's receives: greeting, password reply, status in two parts, current song.
constexpr int kSessionReceives = 5;
// How many lines are on the wire before each receive.
constexpr std::size_t kSentBeforeReceive[kSessionReceives + 1] = {0, 0, 1, 2, 2, 3};
const std::vector<std::string> kSessionLines = {"password \"secret\"\n", "status\n", "currentsong\n"};

class FaultSweepTest : public PluginTest, public ::testing::WithParamInterface<std::tuple<Fault, int>> {
 protected:
  void ScriptSession() {
    Greet();
    Reply("OK\n");
    SplitNextReply(2);
    Reply(kStatusPlaying);
    Reply(kSongFull);
  }
};

TEST_F(FaultSweepTest, TheSessionItselfSucceedsInFiveReceives) {
  host.StoreText("Lirvo_MPD", "Password", WIDE_TEXT("secret"));
  StartAndConnect();
  ScriptSession();
  EXPECT_EQ(InfoView().Text("title"), "The Title");
  EXPECT_EQ(host.Receives(), kSessionReceives);
  EXPECT_EQ(Sent(), kSessionLines);
}

TEST_P(FaultSweepTest, EndsInTheReconnectPath) {
  const auto [fault, n] = GetParam();
  host.StoreText("Lirvo_MPD", "Password", WIDE_TEXT("secret"));
  StartAndConnect();
  ScriptSession();
  if (fault == Fault::Fail) {
    FailReceive(n);
  } else {
    host.DeliverNothingAtReceive(n);
  }

  TrackInfo info = TrackerRecord();
  EXPECT_EQ(Info(info), -1);
  EXPECT_EQ(BytesOf(info), BytesOf(TrackerRecord()));
  EXPECT_EQ(host.Receives(), n) << "the poll gave up at the faulty receive";
  EXPECT_EQ(Sent(), std::vector<std::string>(kSessionLines.begin(), kSessionLines.begin() + kSentBeforeReceive[n]));
  EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ReconnectThread"});
  EXPECT_EQ(GreetingSeen(), 0);
  EXPECT_EQ(PlayState(), PlayStateNone);

  // The reconnect closes the receive buffer, then the connection, and connects anew.
  RunWorkers();
  EXPECT_EQ(Closes(), (std::vector<std::string>{"CloseNetHandle(rb1)", "CloseNetHandle(conn1)"}));
  EXPECT_EQ(host.NameOf(InstalledConnection()), "conn2");
  ExpectOnlyInstalledHandlesOpen();

  onPlayerDeinit(0, 0);
  thePlugin.onUnload();
  EXPECT_EQ(host.Texts().live, 0u) << "a text was leaked";
}

INSTANTIATE_TEST_SUITE_P(EveryReceive, FaultSweepTest,
                         ::testing::Combine(::testing::Values(Fault::Fail, Fault::Nothing),
                                            ::testing::Range(1, kSessionReceives + 1)),
                         [](const ::testing::TestParamInfo<std::tuple<Fault, int>>& info) {
                           return std::string(std::get<0>(info.param) == Fault::Fail ? "FailAt" : "NothingAt") +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace lirvo_test
