// What the tests of the built plug-in in the real host runtime share: private servers
// from scripts/mpd-fixture, a small MPD client for the server's side, and a fixture that
// loads the library, sets it up through its own options page and drives it as a tracker.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "host/services.h"
#include "platform/talvane/runtime.h"
#include "lirvo/records.h"

namespace runtime_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr int kServerControl = 1011;
inline constexpr int kPortControl = 1012;
inline constexpr int kPasswordControl = 1013;

// The tracker's side of the registration: the record is copied during the call.
inline PlayerRegistration registration{};
inline int registrations = 0;

inline std::intptr_t PlayerService(EventValue operation, EventValue record) {
  if (operation != kRegisterPlayerOperation) return 0;
  registration = *reinterpret_cast<const PlayerRegistration*>(record);
  ++registrations;
  return 1;
}

inline std::string RunCommand(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  std::array<char, 256> chunk;
  while (std::fgets(chunk.data(), chunk.size(), pipe.get())) output += chunk.data();
  return output;
}

inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// One private mpd from scripts/mpd-fixture, stopped when the test ends.
class FixtureServer {
 public:
  explicit FixtureServer(const std::string& options = "--play") {
    std::string command = std::string(LIRVO_FIXTURE) + " start " + options;
    if (const char* base = std::getenv("FIXTURE_BASE")) command += " --base " + ShellQuote(base);
    std::string output = RunCommand(command + " </dev/null");
    auto newline = output.find('\n');
    if (newline == std::string::npos) return;
    port_ = std::atoi(output.substr(0, newline).c_str());
    folder_ = output.substr(newline + 1);
    while (!folder_.empty() && folder_.back() == '\n') folder_.pop_back();
  }
  ~FixtureServer() {
    if (!folder_.empty()) RunCommand(std::string(LIRVO_FIXTURE) + " stop " + ShellQuote(folder_));
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::string folder_;
};

// Asks a server one question on a connection of its own; the reply's key/value pairs,
// and the version the server greeted with under "greeting".
inline std::map<std::string, std::string> Ask(int port, const std::string& command) {
  std::map<std::string, std::string> pairs;
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(sock);
    return pairs;
  }
  std::string line = command + "\n";
  send(sock, line.data(), line.size(), MSG_NOSIGNAL);
  std::string received;
  char chunk[4096];
  // The greeting line, the reply's lines, then OK or ACK.
  while (received.find("\nOK\n") == std::string::npos && received.find("ACK") == std::string::npos) {
    ssize_t count = recv(sock, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    received.append(chunk, static_cast<std::size_t>(count));
  }
  close(sock);
  std::size_t start = received.find('\n') + 1;
  if (received.rfind("OK MPD ", 0) == 0) pairs.emplace("greeting", received.substr(7, start - 8));
  while (start < received.size()) {
    std::size_t end = received.find('\n', start);
    if (end == std::string::npos) break;
    std::string row = received.substr(start, end - start);
    auto colon = row.find(": ");
    if (colon != std::string::npos) pairs.emplace(row.substr(0, colon), row.substr(colon + 2));
    start = end + 1;
  }
  return pairs;
}

inline std::string Narrow(const WideChar* text) {
  if (text == nullptr) return "(null)";
  return talvane::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
}

// Host texts still allocated and not released.
inline std::int64_t LiveHostAllocations() {
  auto counts = talvane::HostAllocationCounts();
  return static_cast<std::int64_t>(counts.allocations) - static_cast<std::int64_t>(counts.releases);
}

// The library loaded in the runtime with a profile of its own, set up through its own
// options page as a user would, and registered with this file's stand-in tracker.
class PluginInRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lirvo-runtime-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    profile_ = pattern;
    std::string error;
    ASSERT_TRUE(talvane::OpenProfile(profile_, &error)) << error;
    talvane::ProvideService(kPlayerService, PlayerService);
    baseline_ = LiveHostAllocations();
  }

  void TearDown() override {
    if (loaded_) Unload();
    std::filesystem::remove_all(profile_);
  }

  void Load() {
    std::string error;
    ASSERT_EQ(talvane::LoadPlugin(LIRVO_PLUGIN_PATH, &error), talvane::PluginLoad::Loaded) << error;
    loaded_ = true;
  }

  void Configure(int port, const std::string& password = "", const std::u16string& host = u"127.0.0.1") {
    auto pages = talvane::OpenOptions();
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_TRUE(talvane::ShowOptionsPage(pages[0]));
    ASSERT_TRUE(talvane::SetFieldTextByUser(pages[0], kServerControl, host));
    ASSERT_TRUE(talvane::SetFieldTextByUser(pages[0], kPortControl,
                                            talvane::Utf8ToUtf16(std::to_string(port))));
    ASSERT_TRUE(talvane::SetFieldTextByUser(pages[0], kPasswordControl, talvane::Utf8ToUtf16(password)));
    talvane::ApplyOptions();
    talvane::CloseOptions();
  }

  // The host's order: every module loaded, then the user's options, then the tracker
  // starts the player.
  void Start(int port) {
    talvane::RaiseEvent("Talvane/System/ModulesLoaded", 0, 0);
    ASSERT_EQ(registrations, 1);
    Configure(port);
    EXPECT_EQ(registration.init(0, 0), 0);
  }

  void Unload() {
    registration.deinit(0, 0);
    talvane::UnloadPlugins();
    loaded_ = false;
  }

  // Calls check until the player reports a connection whose greeting it has seen.
  bool WaitConnected(std::chrono::milliseconds limit = 5s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (registration.check(0, 0) == 1) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The tracker owns the texts it receives.
  static void ReleaseTexts(TrackInfo& track) {
    for (const TrackTextField& field : kTrackTextFields) FreeHostMemory(const_cast<WideChar*>(track.*field.member));
  }

  std::string profile_;
  bool loaded_ = false;
  std::int64_t baseline_ = 0;
};

}  // namespace runtime_test
