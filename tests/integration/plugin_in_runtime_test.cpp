// The built plug-in library in the real host runtime, driven the way a tracker drives
// it, against real servers and a listener that never answers. Each test runs in its own
// process (gtest_discover_tests), so each one maps the library afresh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/services.h"
#include "mpd/reply_keys.h"
#include "platform/talvane/runtime.h"
#include "tests/integration/runtime_fixture.h"
#include "tests/runtime/loopback_server.h"

namespace {

using namespace runtime_test;
using namespace std::chrono_literals;

TEST_F(PluginInRuntime, LoaderHookRunsAroundStaticConstructionAndDestruction) {
  Load();
  talvane::UnloadPlugins();
  loaded_ = false;

  auto log = talvane::LoaderLog();
  ASSERT_GE(log.size(), 4u);
  // Process attach: the hook before the object exists; process detach: after it is gone.
  EXPECT_EQ(log.front().rfind("register ", 0), 0u) << log.front();
  EXPECT_EQ(log[1], "construct Lirvo_MPD");
  EXPECT_EQ(log[log.size() - 2], "destruct Lirvo_MPD");
  EXPECT_EQ(log.back(), log.front());
  int constructions = 0, destructions = 0;
  for (const auto& line : log) {
    SCOPED_TRACE(line);
    if (line == "construct Lirvo_MPD") ++constructions;
    if (line == "destruct Lirvo_MPD") ++destructions;
    // Every notification names the same module instance.
    if (line.rfind("register ", 0) == 0) {
      EXPECT_EQ(line, log.front());
    }
  }
  EXPECT_EQ(constructions, 1);
  EXPECT_EQ(destructions, 1);
}

TEST_F(PluginInRuntime, InfoFillsTheTrackersRecordFromTheServer) {
  FixtureServer server;
  ASSERT_NE(server.port(), 0);
  // Paused, so that the elapsed time and the bitrate hold still between the player's
  // poll and the asks below.
  Ask(server.port(), "pause 1");
  Load();
  Start(server.port());
  ASSERT_TRUE(WaitConnected());

  TrackInfo track;
  std::memset(&track, 0xA5, sizeof track);
  TrackInfo before = track;
  ASSERT_EQ(registration.info(reinterpret_cast<std::uintptr_t>(&track), 0), 0);
  auto status = Ask(server.port(), "status");
  const std::map<ReplyOf, std::map<std::string, std::string>> replies = {
      {ReplyOf::Status, status}, {ReplyOf::CurrentSong, Ask(server.port(), "currentsong")}};

  // Every key the player reads, as the server itself spells it in the reply the key's
  // row names: a name or a reply that the server does not write is a key it never sent.
  for (const ReplyKeyRow& row : kReplyKeys) {
    const std::string name(row.name);
    SCOPED_TRACE(name);
    const std::map<std::string, std::string>& reply = replies.at(row.reply);
    const auto sent = reply.find(name);
    // A file has no station; the radio's tests read that key from a stream.
    if (row.key == KeyStation) {
      EXPECT_EQ(sent, reply.end());
      continue;
    }
    ASSERT_NE(sent, reply.end()) << "the server sent no such key in that reply";
    if (row.text != nullptr) {
      EXPECT_EQ(Narrow(track.*row.text), sent->second);
    }
    if (row.number != nullptr) {
      EXPECT_EQ(track.*row.number, std::atoi(sent->second.c_str()));
    }
  }
  EXPECT_EQ(Narrow(track.playerVersion), status["greeting"]);
  EXPECT_FALSE(status["greeting"].empty());
  // The bytes the player does not write are the tracker's and keep what it put there.
  EXPECT_EQ(std::memcmp(track.trackerOwned32, before.trackerOwned32, sizeof track.trackerOwned32), 0);
  EXPECT_EQ(std::memcmp(track.trackerOwned64, before.trackerOwned64, sizeof track.trackerOwned64), 0);
  EXPECT_EQ(std::memcmp(track.trackerOwned80, before.trackerOwned80, sizeof track.trackerOwned80), 0);
  EXPECT_EQ(std::memcmp(track.trackerOwned168, before.trackerOwned168, sizeof track.trackerOwned168), 0);
  EXPECT_EQ(std::memcmp(track.trackerOwned188, before.trackerOwned188, sizeof track.trackerOwned188), 0);
  ReleaseTexts(track);
}

TEST_F(PluginInRuntime, PollsLeaveNoHostTextBehind) {
  FixtureServer server;
  ASSERT_NE(server.port(), 0);
  Load();
  Start(server.port());
  ASSERT_TRUE(WaitConnected());

  auto poll = [&] {
    TrackInfo track{};
    ASSERT_EQ(registration.info(reinterpret_cast<std::uintptr_t>(&track), 0), 0);
    ReleaseTexts(track);
  };
  for (int i = 0; i < 10; ++i) poll();
  std::int64_t settled = LiveHostAllocations();
  // Status and check polls make texts that nobody is handed: the player keeps them and
  // must release them when they are replaced.
  for (int i = 0; i < 200; ++i) {
    poll();
    EXPECT_EQ(registration.status(0, 0), 1);
    EXPECT_EQ(registration.check(0, 0), 1);
  }
  poll();
  EXPECT_EQ(LiveHostAllocations(), settled);

  Unload();
  EXPECT_EQ(LiveHostAllocations(), baseline_);
}

// Accepts connections and never writes a byte.
class SilentListener {
 public:
  SilentListener() {
    listener_ = runtime_test::ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] {
      while (true) {
        int peer = accept(listener_, nullptr, nullptr);
        if (peer < 0) return;
        std::lock_guard<std::mutex> hold(lock_);
        peers_.push_back(peer);
      }
    });
  }
  ~SilentListener() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    for (int peer : peers_) close(peer);
  }
  int port() const { return port_; }
  std::vector<int> Peers() {
    std::lock_guard<std::mutex> hold(lock_);
    return peers_;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> peers_;
};

// Whether the peer has closed its end: every byte it sent read, then end of file.
bool PeerClosed(int peer) {
  char chunk[512];
  timeval wait{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  while (true) {
    ssize_t count = recv(peer, chunk, sizeof chunk, 0);
    if (count == 0) return true;
    if (count < 0) return false;
  }
}

// Regression for an apply that could replace a running text without the connection's
// lock: an attempt to connect reading the server's name meanwhile would read a text being
// released. Under ThreadSanitizer, which runs this, any such replacement is a race it
// reports; without it the test still checks that the last apply is the one used.
TEST_F(PluginInRuntime, TheOptionsApplyRacesAttemptsToConnectSafely) {
  std::uint16_t refused;
  {
    SilentListener gone;
    refused = static_cast<std::uint16_t>(gone.port());
  }
  Load();
  Start(refused);
  // Every check that finds no connection starts an attempt, which reads the running copies.
  std::atomic<bool> applying{true};
  std::thread checks([&] {
    while (applying) {
      registration.check(0, 0);
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto until = Clock::now() + 1s;
  for (int apply = 0; Clock::now() < until; ++apply) {
    Configure(refused, apply % 2 == 0 ? "a password" : "", apply % 2 == 0 ? u"localhost" : u"127.0.0.1");
  }
  applying = false;
  checks.join();
  talvane::JoinWorkerThreads();

  SilentListener listener;
  Configure(listener.port());
  const auto deadline = Clock::now() + 5s;
  while (listener.Peers().empty() && Clock::now() < deadline) {
    registration.check(0, 0);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(listener.Peers().empty()) << "the next attempt did not go where the last apply said";
}

TEST_F(PluginInRuntime, EveryHandlerReturnsWithinTheTimeOutOfASilentServer) {
  SilentListener listener;
  Load();
  Start(listener.port());
  auto accepted = Clock::now() + 5s;
  while (listener.Peers().empty() && Clock::now() < accepted) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(listener.Peers().empty());

  TrackInfo track;
  std::memset(&track, 0x5A, sizeof track);
  TrackInfo before = track;
  // The receive time-out is 5 s; a handler may wait for it once, never longer.
  const auto bound = 7s;
  struct Call {
    const char* name;
    PlayerHandler handler;
    std::uintptr_t first;
    std::int32_t second;
    std::vector<std::int32_t> allowed;
  };
  std::vector<Call> calls = {
      {"check", registration.check, 0, 0, {0, 3}},
      {"status", registration.status, 0, 0, {0, -1}},
      {"info", registration.info, reinterpret_cast<std::uintptr_t>(&track), 0, {0, -1}},
      {"name", registration.getName, 0, 0, {0}},
      {"command next", registration.command, 0, 5, {0}},
      {"command play/pause", registration.command, 0, 2, {0}},
      {"check again", registration.check, 0, 0, {0, 3}},
      {"deinit", registration.deinit, 0, 0, {0}},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    auto started = Clock::now();
    std::int32_t result = call.handler(call.first, call.second);
    EXPECT_LT(Clock::now() - started, bound);
    EXPECT_NE(std::find(call.allowed.begin(), call.allowed.end(), result), call.allowed.end())
        << "result " << result;
  }
  // Nothing came from the server, so the tracker's record was never written.
  EXPECT_EQ(std::memcmp(&track, &before, sizeof track), 0);

  // A reconnection under way when deinit ran may still install its connection: once the
  // workers are done, at most that one is open, and a further deinit closes it. No
  // connection is ever dropped without being closed.
  talvane::JoinWorkerThreads();
  talvane::JoinWorkerThreads();
  std::vector<int> open;
  for (int peer : listener.Peers()) {
    if (!PeerClosed(peer)) open.push_back(peer);
  }
  EXPECT_LE(open.size(), 1u);
  registration.deinit(0, 0);
  for (int peer : open) {
    EXPECT_TRUE(PeerClosed(peer));
  }
  talvane::UnloadPlugins();
  loaded_ = false;
  EXPECT_EQ(LiveHostAllocations(), baseline_);
}

}  // namespace
