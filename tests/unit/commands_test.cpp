// Playback commands: the line for each code and play state, and nothing at all for
// codes out of range or without a connection.
#include "mpd/commands.h"

#include <climits>

#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

using CommandsTest = PluginTest;

// Puts the state a poll would have left straight into the plug-in, under the lock that guards it,
// so a row can choose the play/pause case without scripting a server reply.
void SetPlayState(std::int32_t state) {
  std::lock_guard guard(connectionLock);
  playState = state;
}

TEST_F(CommandsTest, EachCodeSendsItsLineAndCountsItsReply) {
  struct Row {
    const char* label;
    std::int32_t code;
    std::int32_t state;
    const char* line;
  };
  const Row rows[] = {
      {"previous", CommandPrevious, PlayStatePlaying, "previous\n"},
      {"play/pause while paused resumes", CommandPlayPause, PlayStatePaused, "pause 0\n"},
      {"play/pause with no state yet", CommandPlayPause, PlayStateNone, "play\n"},
      {"play/pause while playing", CommandPlayPause, PlayStatePlaying, "play\n"},
      {"play/pause while stopped", CommandPlayPause, PlayStateStopped, "play\n"},
      {"play/pause in an unknown state", CommandPlayPause, PlayStateUnknown, "play\n"},
      {"pause", CommandPause, PlayStatePlaying, "pause 1\n"},
      {"pause while paused", CommandPause, PlayStatePaused, "pause 1\n"},
      {"stop", CommandStop, PlayStatePlaying, "stop\n"},
      {"next", CommandNext, PlayStateStopped, "next\n"},
  };
  StartAndConnect();
  // All rows share one connection and no reply is ever scripted, so the count of owed replies only
  // grows: 1 after the first row, 10 after the last.
  std::int32_t pending = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Both logs start empty for each row, since the checks below compare them whole; the owed
    // replies carry over.
    host.ClearSent();
    host.ClearCalls();
    SetPlayState(row.state);
    EXPECT_EQ(SendCommand(0x1234, row.code), 0);
    EXPECT_EQ(Sent(), std::vector<std::string>{row.line});
    EXPECT_EQ(Calls().size(), 1u) << "one send, nothing else";
    EXPECT_EQ(host.SentRecords().back().flags, 0);
    EXPECT_EQ(PendingReplies(), ++pending);
    EXPECT_EQ(PlayState(), row.state) << "a command never changes the play state";
  }
}

// Nothing is received between the two commands, so the state is still playing when the second
// picks its line: "play", where a paused state would have given "pause 0".
TEST_F(CommandsTest, PauseThenPlayPauseWithoutAPollFollowsTheLastPolledState) {
  StartAndConnect();
  SetPlayState(PlayStatePlaying);
  SendCommand(0, CommandPause);
  SendCommand(0, CommandPlayPause);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"pause 1\n", "play\n"}));
}

TEST_F(CommandsTest, CodesOutOfRangeDoNothing) {
  StartAndConnect();
  for (const std::int32_t code : {0, 6, 7, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(code);
    // A refused code returns 0 just as a sent one does, so only the empty call log and the
    // unchanged reply count below tell them apart.
    EXPECT_EQ(SendCommand(0, code), 0);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(PendingReplies(), 0);
}

TEST_F(CommandsTest, WithoutAConnectionNothingIsSentAndNoAttemptStarts) {
  // Start without Connect: the tracker's init never runs, so no connection is installed and no
  // worker is queued beforehand.
  Start();
  host.ClearCalls();
  for (const CommandCode code : kTrackerCommandCodes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(SendCommand(0, code), 0);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(PendingWorkers().empty());
  EXPECT_EQ(PendingReplies(), 0);
}

}  // namespace
}  // namespace lirvo_test
