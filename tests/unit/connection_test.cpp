// The connection: attempts, closing, reconnecting, and attempts that overlap a
// connection or a close.
#include <chrono>
#include <thread>

#include "mpd/commands.h"
#include "tests/unit/plugin_test.h"

namespace lirvo_test {
namespace {

using ConnectionTest = PluginTest;

// Drives the plug-in's handlers and lets the worker threads they queue run only when a test says
// so, usually through RunWorkers, which opens up the time between a request and its thread. A
// request that finds no connection queues ConnectThread; a failed receive queues ReconnectThread,
// which closes, pauses and then queues ConnectThread. The host's call log shows what was done and
// in which order, so ClearCalls comes just before the step under test. OnNextOpenConnection runs a
// callback inside an open, which makes two attempts, or an attempt and a close, overlap at a fixed
// point.
TEST_F(ConnectionTest, AnAttemptInstallsAConnectionAndItsReceiveBuffer) {
  Start();
  host.ClearCalls();
  onPlayerInit(0, 0);
  RunWorkers();
  // The list is compared whole, so an extra call or a changed order fails too. The text freed at
  // the end is t3, not the t1 that was converted, so the converted text outlives the attempt.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "StartWorkerThread(ConnectThread, 0)",
                         "WideToNarrow(t1)",
                         "OpenConnection(nc1, \"127.0.0.1\", 6600) = conn1",
                         "CreateReceiveBuffer(conn1, 2048) = rb1",
                         "FreeHostMemory(t3)",
                     }));
  EXPECT_EQ(host.NameOf(InstalledConnection()), "conn1");
  EXPECT_EQ(host.NameOf(InstalledReceiveBuffer()), "rb1");
  // Still 0 because nothing has been received yet: the greeting is read by the first poll, not by
  // the attempt.
  EXPECT_EQ(GreetingSeen(), 0);
}

TEST_F(ConnectionTest, AFailedNetClientRegistrationIsPassedOnUnchecked) {
  // Set before Start; the null client then turns up as the first argument of OpenConnection, and
  // the attempt goes ahead with it.
  host.FailNextRegisterNetClient();
  Start();
  onPlayerInit(0, 0);
  RunWorkers();
  EXPECT_EQ(CallsTo("OpenConnection"), std::vector<std::string>{"OpenConnection(null, \"127.0.0.1\", 6600) = conn1"});
}

TEST_F(ConnectionTest, ClosingWithNothingInstalledMakesNoHostCall) {
  Start();
  host.ClearCalls();
  // Both the handler and the direct call meet null handles here, and neither may pass one on to
  // CloseNetHandle.
  onPlayerDeinit(0, 0);
  CloseConnection();
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ConnectionTest, AnUnreachableServerLeavesNothingInstalledAndEachCallTriesAgain) {
  Start();
  // One failure for each pass of the loop, so the request after the loop is the first whose open
  // succeeds.
  host.FailNextOpen(3);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    host.ClearCalls();
    EXPECT_EQ(onPlayerGetStatus(0, 0), 0);
    // Exactly one worker: the attempt that failed in the pass before queued no retry of its own,
    // only this request did.
    EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ConnectThread"});
    RunWorkers();
    EXPECT_EQ(InstalledConnection(), nullptr);
    EXPECT_EQ(InstalledReceiveBuffer(), nullptr);
    EXPECT_TRUE(CallsTo("CreateReceiveBuffer").empty());
  }
  onPlayerCheck(0, 0);
  RunWorkers();
  EXPECT_NE(InstalledConnection(), nullptr) << "the server is back";
}

TEST_F(ConnectionTest, EveryAttemptClearsTheGreetingBeforeItOpens) {
  StartAndConnect();
  ScriptFirstPoll();
  InfoView();
  // The flag has to be 1 first, or the zeros expected further down would prove nothing.
  ASSERT_EQ(GreetingSeen(), 1);
  onPlayerDeinit(0, 0);
  EXPECT_EQ(GreetingSeen(), 1) << "closing leaves it";

  // With the open failing, no connection is installed, so the final 0 can't come from a later step
  // of a successful attempt.
  host.FailNextOpen();
  // Neither flag value, so it also shows when the callback never ran.
  std::int32_t seenDuringOpen = -1;
  host.OnNextOpenConnection([&] { seenDuringOpen = GreetingSeen(); });
  onPlayerInit(0, 0);
  RunWorkers();
  EXPECT_EQ(seenDuringOpen, 0);
  EXPECT_EQ(GreetingSeen(), 0);
}

TEST_F(ConnectionTest, AReceiveBufferThatCannotBeMadeClosesTheNewConnection) {
  Start();
  host.FailNextReceiveBuffer();
  onPlayerInit(0, 0);
  RunWorkers();
  EXPECT_EQ(InstalledConnection(), nullptr);
  // Only the connection is closed, as there is no receive buffer handle to give back.
  EXPECT_EQ(Closes(), std::vector<std::string>{"CloseNetHandle(conn1)"});
  ExpectOnlyInstalledHandlesOpen();
}

TEST_F(ConnectionTest, NoWorkerThreadMeansNoAttemptAndTheNextCallTriesAgain) {
  Start();
  host.FailNextWorkerStart();
  EXPECT_EQ(onPlayerGetStatus(0, 0), 0);
  EXPECT_TRUE(PendingWorkers().empty());
  // A failed thread start must not leave the plug-in believing that an attempt is under way, or
  // this call would queue nothing.
  EXPECT_EQ(onPlayerGetName(0, 0), 0);
  EXPECT_EQ(PendingWorkers(), std::vector<std::string>{"ConnectThread"});
}

TEST_F(ConnectionTest, ReconnectClosesInOrderPausesAndConnectsAnew) {
  StartAndConnect();
  FailNextReceive();
  EXPECT_EQ(onPlayerCheck(0, 0), 3);
  host.ClearCalls();

  // Taken out and run by hand, because RunWorkers would go straight on to the ConnectThread that
  // the reconnect queues, and the state between the two could not be seen.
  std::optional<fakehost::Worker> reconnect = host.TakeNextWorker();
  ASSERT_TRUE(reconnect);
  const auto started = std::chrono::steady_clock::now();
  reconnect->function(reconnect->argument);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  // The receive buffer goes before the connection it was made from; the fake host records the
  // other order as a misuse.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"CloseNetHandle(rb1)", "CloseNetHandle(conn1)",
                                               "StartWorkerThread(ConnectThread, 0)"}));
  EXPECT_EQ(InstalledConnection(), nullptr);
  RunWorkers();
  EXPECT_EQ(host.NameOf(InstalledConnection()), "conn2");
  ExpectOnlyInstalledHandlesOpen();

  // The new connection begins with the greeting again.
  ScriptFirstPoll();
  EXPECT_EQ(InfoView().Text("playerVersion"), "0.23.5");
}

TEST_F(ConnectionTest, ADeinitDuringTheReconnectPauseEndsItWithoutAnAttempt) {
  // Regression: a reconnect in its pause when the tracker was done with the player went
  // on to open a new connection that nobody would close, and held the unload for the
  // rest of its pause.
  StartAndConnect();
  FailNextReceive();
  EXPECT_EQ(onPlayerCheck(0, 0), 3);
  std::optional<fakehost::Worker> reconnect = host.TakeNextWorker();
  ASSERT_TRUE(reconnect);
  host.ClearCalls();

  const auto started = std::chrono::steady_clock::now();
  // The pause blocks its thread, so it needs one of its own for the deinit to arrive meanwhile.
  std::thread pause([&reconnect] { reconnect->function(reconnect->argument); });
  while (host.CallsTo("CloseNetHandle").size() < 2) std::this_thread::yield();
  // Both closes come before the pause, so once they are logged the reconnect has done its closing
  // and the deinit can only cut the waiting short.
  EXPECT_EQ(onPlayerDeinit(0, 0), 0);
  pause.join();
  // 400 ms lies below the full pause of 500 ms, so a pause that ran to its end fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_TRUE(host.CallsTo("StartWorkerThread").empty()) << "no attempt after the deinit";
  EXPECT_EQ(InstalledConnection(), nullptr);
  EXPECT_TRUE(PendingWorkers().empty());
}

TEST_F(ConnectionTest, ADeinitBeforeTheReconnectStartsEndsItWithoutAnAttempt) {
  // Regression: when the tracker's deinit came before the reconnect's thread ran, the
  // reconnect paused its full 500 ms, holding the unload, then opened a new connection.
  StartAndConnect();
  FailNextReceive();
  EXPECT_EQ(onPlayerCheck(0, 0), 3);
  // This closes both handles itself, and the log is cleared afterwards, so a close seen later
  // would be the reconnect's.
  EXPECT_EQ(onPlayerDeinit(0, 0), 0);
  host.ClearCalls();
  const auto started = std::chrono::steady_clock::now();
  // 1 is the reconnect alone; had it queued an attempt, that would have run as well and been
  // counted.
  EXPECT_EQ(RunWorkers(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_TRUE(Calls().empty()) << "nothing closed again, no attempt";
  EXPECT_EQ(InstalledConnection(), nullptr);
}

TEST_F(ConnectionTest, ReconnectWithNothingInstalledStillPausesAndConnects) {
  Start();
  host.ClearCalls();
  const auto started = std::chrono::steady_clock::now();
  ReconnectThread(0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(Calls(), std::vector<std::string>{"StartWorkerThread(ConnectThread, 0)"});
}

TEST_F(ConnectionTest, ANewConnectionOwesNoReplies) {
  StartAndConnect();
  // Its reply is never read, so the connection is closed with one reply still owed.
  SendCommand(0, CommandStop);
  ASSERT_EQ(PendingReplies(), 1);
  onPlayerDeinit(0, 0);
  onPlayerInit(0, 0);
  RunWorkers();
  EXPECT_EQ(PendingReplies(), 0);
  host.ClearCalls();
  ScriptFirstPoll();
  EXPECT_EQ(InfoView().Text("title"), "The Title");
  // Greeting, status and current song make three. A count of owed replies carried over from the
  // old connection would make the poll wait for another.
  EXPECT_EQ(host.Receives(), 3) << "no reply of the old connection is waited for";
}

TEST_F(ConnectionTest, AnAttemptThatEndsWhileAnotherInstalledClosesItsOwn) {
  Start();
  // While the first attempt is inside OpenConnection, a second one runs to the end.
  host.OnNextOpenConnection([&] {
    onPlayerInit(0, 0);
    RunWorkers();
  });
  onPlayerInit(0, 0);
  RunWorkers();
  EXPECT_EQ(host.ConnectionsOpened(), 2);
  EXPECT_EQ(host.NameOf(InstalledConnection()), "conn2");
  // The second attempt made its receive buffer first, so the first attempt's is rb2.
  EXPECT_EQ(host.NameOf(InstalledReceiveBuffer()), "rb1");
  EXPECT_EQ(Closes(), (std::vector<std::string>{"CloseNetHandle(rb2)", "CloseNetHandle(conn1)"}));
  ExpectOnlyInstalledHandlesOpen();
}

TEST_F(ConnectionTest, AnAttemptWhoseResultArrivesAfterACloseInstallsNothing) {
  StartAndConnect();
  // The tracker's deinit comes while a new attempt is under way, then its init.
  onPlayerDeinit(0, 0);
  host.ClearCalls();
  // Nothing is installed at this moment, so the deinit has no handle to close. The attempt itself
  // must notice, once its open returns, that a close came in between.
  host.OnNextOpenConnection([] { onPlayerDeinit(0, 0); });
  onPlayerInit(0, 0);
  RunWorkers();
  EXPECT_EQ(InstalledConnection(), nullptr);
  EXPECT_EQ(Closes(), (std::vector<std::string>{"CloseNetHandle(rb2)", "CloseNetHandle(conn2)"}));
  ExpectOnlyInstalledHandlesOpen();
}

TEST_F(ConnectionTest, ManyQueuedAttemptsLeaveOneConnection) {
  Start();
  // No worker runs inside the loop, so all 15 requests find nothing installed.
  for (int i = 0; i < 5; ++i) {
    onPlayerInit(0, 0);
    onPlayerGetStatus(0, 0);
    onPlayerGetName(0, 0);
  }
  RunWorkers();
  EXPECT_NE(InstalledConnection(), nullptr);
  // However many attempts were queued, those that lost must have closed what they opened.
  ExpectOnlyInstalledHandlesOpen();
}

}  // namespace
}  // namespace lirvo_test
