// Plug-ins, events, services and worker threads, with a real plug-in library mapped and
// unmapped by the runtime.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/services.h"
#include "platform/talvane/runtime.h"
#include "tests/runtime/loopback_server.h"

namespace {

namespace fs = std::filesystem;

// Drives the host runtime's loader, events, services and worker threads, mostly by loading the
// library at TEST_PLUGIN_PATH and watching what the runtime does with it. The handlers below
// append a word to the shared events list when the runtime or the plug-in raises an event, and the
// tests compare that list as an exact sequence. The loader's own log is the second witness, read
// from the point where the current test began. Tests that load a library unload it again before
// they end, since the runtime and its tables are shared by the whole program. The later tests use
// globals of their own for the call order and the workers' sum.
std::vector<std::string> events;
EventValue loadedPlugin = 0;

int onLoaded(EventValue first, EventValue) {
  events.push_back("loaded");
  loadedPlugin = first;
  return 0;
}
int onUnloaded(EventValue, EventValue) {
  events.push_back("unloaded");
  return 0;
}
int onWorkerDone(EventValue, EventValue) {
  events.push_back("worker done");
  return 0;
}

class PluginLoading : public ::testing::Test {
 public:
  // Hooked once for the whole suite: hooks made by the program itself outlast UnloadPlugins, so
  // later tests still record events. ReleaseHostTables does drop them, and a test that calls it
  // has to call this again.
  static void SetUpTestSuite() {
    HookHostEvent("Test/Loaded", onLoaded);
    HookHostEvent("Test/Unloaded", onUnloaded);
    HookHostEvent("Test/WorkerDone", onWorkerDone);
  }
  // The loader log keeps growing from test to test, so its present size is remembered as the start
  // of this test's lines.
  void SetUp() override {
    events.clear();
    logStart_ = talvane::LoaderLog().size();
  }
  // Copies the tail of the log: with logStart_ at 4 and six lines in the log, it returns the last
  // two. The log must not have shrunk since SetUp, so don't call this after ReleaseHostTables.
  std::vector<std::string> NewLogLines() const {
    auto log = talvane::LoaderLog();
    return {log.begin() + static_cast<std::ptrdiff_t>(logStart_), log.end()};
  }
  std::size_t logStart_ = 0;
};

TEST_F(PluginLoading, LoaderHookFramesConstructionAndDestruction) {
  std::string error;
  ASSERT_EQ(talvane::LoadPlugin(TEST_PLUGIN_PATH, &error), talvane::PluginLoad::Loaded) << error;
  auto loaded = NewLogLines();
  ASSERT_EQ(loaded.size(), 2u);
  // A prefix test: rfind with position 0 can match only at the start. The address after 0x differs
  // from run to run, so it can't be compared with a fixed text.
  EXPECT_EQ(loaded[0].rfind("register 0x", 0), 0u) << loaded[0];
  EXPECT_EQ(loaded[1], "construct Test_Plugin");
  EXPECT_EQ(events, std::vector<std::string>{"loaded"}) << "onLoad runs after construction";

  talvane::UnloadPlugins();
  auto all = NewLogLines();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2], "destruct Test_Plugin");
  // Comparing the whole line includes the address, which ties the last notification to the first
  // one.
  EXPECT_EQ(all[3], all[0]) << "the last notification carries the same module instance";
  EXPECT_EQ(events, (std::vector<std::string>{"loaded", "unloaded", "worker done"}))
      << "a worker the plug-in started is joined before its code is unmapped";
}

TEST_F(PluginLoading, HooksAndServicesGoWithTheirLibrary) {
  std::string error;
  ASSERT_EQ(talvane::LoadPlugin(TEST_PLUGIN_PATH, &error), talvane::PluginLoad::Loaded) << error;
  // RaiseEvent answers with the number of hooks it ran: 1 while the library is loaded, 0 once its
  // hook has gone.
  EXPECT_EQ(talvane::RaiseEvent("Test/Ping", 7, 0), 1);
  EXPECT_EQ(HostServiceExists("Test/Service"), 1);
  // The answer is the sum of both arguments, 42, which can't be mistaken for the 0 that a call to
  // a missing service gives below.
  EXPECT_EQ(CallHostService("Test/Service", 40, 2), 42);
  talvane::UnloadPlugins();
  EXPECT_EQ(talvane::RaiseEvent("Test/Ping", 7, 0), 0);
  EXPECT_EQ(HostServiceExists("Test/Service"), 0);
  EXPECT_EQ(CallHostService("Test/Service", 40, 2), 0);
}

TEST_F(PluginLoading, SameLibraryTwiceIsRefused) {
  std::string error;
  ASSERT_EQ(talvane::LoadPlugin(TEST_PLUGIN_PATH, &error), talvane::PluginLoad::Loaded) << error;
  EXPECT_EQ(talvane::LoadPlugin(TEST_PLUGIN_PATH, &error), talvane::PluginLoad::AlreadyLoaded);
  EXPECT_NE(error.find("already loaded"), std::string::npos) << error;
  // A single "loaded" shows that the refused second load did not run onLoad again.
  EXPECT_EQ(events, std::vector<std::string>{"loaded"});
  talvane::UnloadPlugins();
}

TEST_F(PluginLoading, FolderLoadPassesOverLibrariesThatAreNoPlugins) {
  // An array and not a pointer to a literal, because mkdtemp overwrites the X characters in place.
  char pattern[] = "/tmp/talvane-plugins-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path folder = pattern;
  fs::copy_file(TEST_PLUGIN_PATH, folder / "Test_Plugin.so");
  // The runtime itself lies beside the plug-ins in a build folder.
  fs::create_symlink(TALVANE_RUNTIME_PATH, folder / "libtalvane.so");
  { std::ofstream(folder / "broken.so") << "not a library"; }
  { std::ofstream(folder / "notes.txt") << "not a library either"; }

  std::string error;
  // The count covers only plug-ins that were really loaded: one of the four entries in the folder.
  EXPECT_EQ(talvane::LoadPlugins(folder.string(), &error), 1);
  EXPECT_NE(error.find("broken.so"), std::string::npos) << error;
  EXPECT_EQ(error.find("libtalvane"), std::string::npos) << error;
  EXPECT_EQ(error.find("notes.txt"), std::string::npos) << error;
  talvane::UnloadPlugins();
  EXPECT_EQ(events, (std::vector<std::string>{"loaded", "unloaded", "worker done"}));

  // The folder's load passes over or reports each library by its kind of refusal.
  const struct {
    const char* file;
    talvane::PluginLoad kind;
  } refused[] = {{"libtalvane.so", talvane::PluginLoad::NotAPlugin}, {"broken.so", talvane::PluginLoad::CannotMap}};
  // Loaded by name, both files are refused with an error that names them, including the one the
  // folder's load passed over in silence.
  for (const auto& row : refused) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(talvane::LoadPlugin((folder / row.file).string(), &error), row.kind);
    EXPECT_NE(error.find(row.file), std::string::npos) << error;
  }
  EXPECT_EQ(talvane::LoadPlugin((folder / "missing.so").string(), &error), talvane::PluginLoad::CannotMap);
  EXPECT_NE(error.find("missing.so"), std::string::npos) << error;
  EXPECT_EQ(talvane::LoadPlugins((folder / "missing").string(), &error), 0);
  EXPECT_FALSE(error.empty());
  fs::remove_all(folder);
}

// Starts at -1 so that a handler that never ran differs from one that was told 0.
int lateConnected = -1;
int onLateConnected(EventValue first, EventValue) {
  lateConnected = static_cast<int>(first);
  return 0;
}

// A listening socket on a free loopback port, closed with the test.
class Listener {
 public:
  Listener() { fd_ = runtime_test::ListenOnLoopback(8, &port_); }
  ~Listener() {
    for (int peer : peers_) close(peer);
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // The next connection made to it, or -1.
  int Accept() {
    // accept would block for good if no connection came; the five-second limit turns that into a
    // -1 the test can report.
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return -1;
    int peer = accept(fd_, nullptr, nullptr);
    // Accepted sockets stay owned by the listener, whose destructor closes them, so callers must
    // not close them.
    if (peer >= 0) peers_.push_back(peer);
    return peer;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> peers_;
};

// What a peer reads within a few seconds: a byte, 0 at the end of the stream, -1 if
// nothing came.
int ReadFrom(int peer, char* byte) {
  // The wait separates a connection that is still open and silent, which times out as -1, from a
  // closed one, where recv returns 0 at once.
  pollfd ready{peer, POLLIN, 0};
  if (poll(&ready, 1, 3000) != 1) return -1;
  return static_cast<int>(recv(peer, byte, 1, 0));
}

TEST_F(PluginLoading, NetworkHandlesLeftOpenAreClosedAtUnload) {
  HookHostEvent("Test/LateConnected", onLateConnected);
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  // The program's own connection to the same listener is no plug-in's and must survive.
  const NetClientRecord record = {"Own", nullptr, 0, 0};
  NetClientHandle own = RegisterNetClient(&record);
  ConnectionRequest request{};
  request.host = "127.0.0.1";
  request.port = listener.port();
  ConnectionHandle ownConnection = OpenConnection(own, &request);
  ASSERT_NE(ownConnection, nullptr);
  // Accepted before the plug-in is loaded, so the next Accept can only return the plug-in's
  // connection.
  const int ownPeer = listener.Accept();
  ASSERT_GE(ownPeer, 0);

  std::string error;
  ASSERT_EQ(talvane::LoadPlugin(TEST_PLUGIN_PATH, &error), talvane::PluginLoad::Loaded) << error;
  talvane::RaiseEvent("Test/ConnectAfterUnload", listener.port(), 0);
  talvane::UnloadPlugins();
  ASSERT_EQ(lateConnected, 1) << "the plug-in's worker connected during its unload";

  // The connection was made while nobody was accepting; it waits in the listener's backlog and can
  // still be accepted after the client's end was closed.
  const int pluginPeer = listener.Accept();
  ASSERT_GE(pluginPeer, 0);
  char byte = 0;
  EXPECT_EQ(ReadFrom(pluginPeer, &byte), 0) << "the host closed the connection the plug-in left open";

  // A byte sent and received proves that the program's connection still works after the unload.
  EXPECT_EQ(SendText(ownConnection, "x", 1, 0), 1);
  EXPECT_EQ(ReadFrom(ownPeer, &byte), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(CloseNetHandle(ownConnection), 0) << "the program's own handles are still its to close";
  EXPECT_EQ(CloseNetHandle(own), 0);
}

// A plug-in object built into the program, as the stand-in tracker's would be.
class CBuiltIn : public PLUGIN<CBuiltIn> {
 public:
  CBuiltIn() : PLUGIN<CBuiltIn>("Built_In", nullptr) {}
  int onLoad() override { return 0; }
  int onUnload() override { return 0; }
};

TEST_F(PluginLoading, BuiltInObjectsAreLoggedToo) {
  { CBuiltIn builtIn; }
  // The inner scope has ended, so both lines are there. No library was involved, hence no register
  // lines around them.
  EXPECT_EQ(NewLogLines(), (std::vector<std::string>{"construct Built_In", "destruct Built_In"}));
}

TEST_F(PluginLoading, TablesReleasedAtTheHostsEndStayUsable) {
  std::string error;
  ASSERT_EQ(talvane::LoadPlugin(TEST_PLUGIN_PATH, &error), talvane::PluginLoad::Loaded) << error;
  talvane::UnloadPlugins();
  talvane::ReleaseHostTables();
  EXPECT_TRUE(talvane::LoaderLog().empty());
  EXPECT_EQ(talvane::RaiseEvent("Test/Loaded", 0, 0), 0) << "the hooks went with the table";

  // A library the system did not unmap runs its exit list at process exit, after the
  // host's end: its loader notification still finds a table to go to.
  static int lateLibrary;
  // The static's address merely serves as a distinct module instance.
  EXPECT_EQ(RegisterPluginInstance(nullptr, &lateLibrary), 1);
  EXPECT_EQ(talvane::LoaderLog().size(), 1u);
  // And a host that starts again finds everything working.
  SetUpTestSuite();
  // The list still holds the words from the first load in this test.
  events.clear();
  ASSERT_EQ(talvane::LoadPlugin(TEST_PLUGIN_PATH, &error), talvane::PluginLoad::Loaded) << error;
  EXPECT_EQ(events, std::vector<std::string>{"loaded"});
  talvane::UnloadPlugins();
  talvane::ReleaseHostTables();
  // Leaves the hooks in place for whichever tests of the suite run next.
  SetUpTestSuite();
}

std::vector<int> order;
int First(EventValue first, EventValue second) {
  order.push_back(1);
  return static_cast<int>(first + second);
}
int Second(EventValue, EventValue) {
  order.push_back(2);
  return 0;
}
int Third(EventValue, EventValue) {
  order.push_back(3);
  HookHostEvent("Order/Test", First);  // hooked while raising: runs from the next raise on
  return 0;
}

TEST(Events, RaisedInHookOrder) {
  EXPECT_NE(HookHostEvent("Order/Test", Second), nullptr);
  EXPECT_NE(HookHostEvent("Order/Other", First), nullptr);
  EXPECT_NE(HookHostEvent("Order/Test", Third), nullptr);
  EXPECT_EQ(HookHostEvent(nullptr, First), nullptr);
  EXPECT_EQ(HookHostEvent("Order/Test", nullptr), nullptr);
  // Two and not three: Third hooks First during this raise, and the new hook has to wait for the
  // next one. Hooks ran in the order they were made, and First's hook on the other event was not
  // touched.
  EXPECT_EQ(talvane::RaiseEvent("Order/Test", 1, 2), 2);
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  order.clear();
  EXPECT_EQ(talvane::RaiseEvent("Order/Test", 1, 2), 3);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(talvane::RaiseEvent("Order/None", 0, 0), 0);
}

// Weights the arguments differently, so swapped ones would show: 1 and 2 give 12, not 21.
std::intptr_t Echo(EventValue first, EventValue second) { return static_cast<std::intptr_t>(first * 10 + second); }

TEST(Services, ProvidedCalledAndMissing) {
  EXPECT_EQ(HostServiceExists("Lirvo/Player"), 0);
  EXPECT_EQ(CallHostService("Lirvo/Player", 1, 0), 0);
  talvane::ProvideService("Lirvo/Player", Echo);
  EXPECT_EQ(HostServiceExists("Lirvo/Player"), 1);
  // Names are matched with regard to case.
  EXPECT_EQ(HostServiceExists("Lirvo/player"), 0);
  EXPECT_EQ(CallHostService("Lirvo/Player", 1, 2), 12);
  // Providing a null function withdraws the service.
  talvane::ProvideService("Lirvo/Player", nullptr);
  EXPECT_EQ(HostServiceExists("Lirvo/Player"), 0);
}

// Atomic because several workers add to it at the same time.
std::atomic<int> finished{0};
void Leaf(std::uintptr_t argument) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  finished += static_cast<int>(argument);
}
// Starts a further worker and ends, as a reconnect does.
void Chain(std::uintptr_t argument) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An argument of 3 leads to Chain(2), Chain(1) and then Leaf(100), each started by a worker that
  // is itself about to end.
  StartWorkerThread(argument > 1 ? Chain : Leaf, argument > 1 ? argument - 1 : 100);
}

TEST(Workers, JoinWaitsForWorkersThatStartWorkers) {
  finished = 0;
  ASSERT_NE(StartWorkerThread(Chain, 3), nullptr);
  ASSERT_NE(StartWorkerThread(Leaf, 1), nullptr);
  EXPECT_EQ(StartWorkerThread(nullptr, 0), nullptr);
  talvane::JoinWorkerThreads();
  // 100 from the end of the chain plus 1 from the single leaf. A join that waited only for the
  // workers known when it was called would return with a smaller sum.
  EXPECT_EQ(finished.load(), 101);
}

// The argument is the address of an atomic owned by the caller, which must outlive this worker.
void HoldUntilReleased(std::uintptr_t argument) {
  auto& released = *reinterpret_cast<std::atomic<bool>*>(argument);
  while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Workers, WaitAnswersOnceNoWorkerIsAtWork) {
  // Clears away workers left by earlier tests, so that the zero wait below starts from an idle
  // runtime.
  talvane::JoinWorkerThreads();
  EXPECT_TRUE(talvane::WaitForWorkerThreads(0)) << "nothing runs";
  std::atomic<bool> released{false};
  ASSERT_NE(StartWorkerThread(HoldUntilReleased, reinterpret_cast<std::uintptr_t>(&released)), nullptr);
  EXPECT_FALSE(talvane::WaitForWorkerThreads(20)) << "a worker is still at work";
  // A plain thread and not a host worker, so the wait below doesn't count it. It starts only after
  // the 20 ms check, which therefore can't see the worker released early.
  std::thread release([&released] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    released = true;
  });
  // Far longer than the worker needs: the answer comes when it ends, not at the limit.
  EXPECT_TRUE(talvane::WaitForWorkerThreads(60000));
  release.join();
  talvane::JoinWorkerThreads();
}

TEST(Workers, ManyShortWorkersAreReapedAndDistinct) {
  finished = 0;
  HostHandle previous = nullptr;
  for (int i = 0; i < 300; ++i) {
    HostHandle handle = StartWorkerThread([](std::uintptr_t) { ++finished; }, 0);
    ASSERT_NE(handle, nullptr);
    // Each handle is compared with the one before it only; the starting null is already ruled out
    // by the assertion above.
    EXPECT_NE(handle, previous);
    previous = handle;
  }
  talvane::JoinWorkerThreads();
  EXPECT_EQ(finished.load(), 300);
}

}  // namespace
