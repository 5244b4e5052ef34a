// The fixture of the plug-in's unit tests: a fresh plug-in on a fresh fake host for
// every test, with the fake's verbs at hand so that a test reads like its scenario.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mpd/connection.h"
#include "mpd/poll.h"
#include "mpd/server_settings.h"
#include "tests/fakehost/fake_host.h"
#include "tests/fakehost/plugin_harness.h"
#include "tracker/player.h"
#include "lirvo/records.h"

namespace lirvo_test {

using fakehost::WideString;

// Replies as a server sends them.
inline constexpr const char* kStatusPlaying =
    "volume: 80\nrepeat: 0\nrandom: 0\nsingle: 0\nconsume: 0\nplaylist: 2\nplaylistlength: 1\n"
    "mixrampdb: 0.000000\nstate: play\nsong: 0\nsongid: 1\ntime: 12:345\nelapsed: 12.345\n"
    "bitrate: 320\nduration: 345.000\naudio: 44100:16:2\nOK\n";
inline constexpr const char* kStatusStopped =
    "volume: 80\nrepeat: 0\nrandom: 0\nplaylist: 2\nplaylistlength: 1\nstate: stop\nsong: 0\nsongid: 1\nOK\n";
// A stopped server whose queue is empty: its status names no song.
inline constexpr const char* kStatusEmptyQueue =
    "volume: 80\nrepeat: 0\nrandom: 0\nplaylist: 3\nplaylistlength: 0\nstate: stop\nOK\n";
inline constexpr const char* kSongFull =
    "file: music/track.flac\nLast-Modified: 2024-01-01T00:00:00Z\nFormat: 44100:16:2\n"
    "AlbumArtist: Various Artists\nArtist: The Artist\nTitle: The Title\nAlbum: The Album\n"
    "Genre: Rock\nOriginalDate: 1970\nDate: 2001-05-06\nTrack: 3\nTime: 345\nduration: 345.000\n"
    "Pos: 0\nId: 1\nOK\n";
inline constexpr const char* kNoSong = "OK\n";

// The byte the tracker's record is filled with before a handler runs, so that any byte
// the plug-in wrote shows.
inline constexpr std::uint8_t kTrackerByte = 0xA5;

inline TrackInfo TrackerRecord() {
  TrackInfo info;
  std::memset(&info, kTrackerByte, sizeof info);
  return info;
}

inline std::vector<std::uint8_t> BytesOf(const TrackInfo& info) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
  return std::vector<std::uint8_t>(bytes, bytes + sizeof info);
}

inline std::string Narrow(const WideChar* text) { return fakehost::Narrow(text); }

// What the tracker got from an info request: the record with its numbers, and its texts
// copied out by field name so that they could be released at once (the record's text
// pointers are then null).
struct TrackView : TrackInfo {
  std::map<std::string, std::string, std::less<>> texts;

  // The text field of that name ("title"), or empty when the request failed.
  std::string Text(std::string_view name) const {
    const auto found = texts.find(name);
    return found != texts.end() ? found->second : std::string();
  }
};

class PluginTest : public ::testing::Test {
 protected:
  fakehost::FakeHost& host = fakehost::Host();

  void SetUp() override {
    fakehost::ResetPlugin();
    fakehost::NameKnownFunctions();
  }

  void TearDown() override {
    // Every test also checks that the plug-in kept the host's contracts.
    EXPECT_EQ(host.Misuses(), std::vector<std::string>{});
    fakehost::ResetPlugin();
  }

  // ---- The fake's verbs.
  void Greet(std::string_view version = "0.23.5") { host.Greet(version); }
  void Reply(std::string_view text) { host.Reply(text); }
  void SplitNextReply(int parts) { host.SplitNextReply(parts); }
  void DeliverNothing() { host.DeliverNothing(); }
  void FailNextReceive() { host.FailNextReceive(); }
  void FailReceive(int n) { host.FailReceive(n); }
  std::vector<std::string> Sent() const { return host.Sent(); }
  std::vector<std::string> Calls() const { return host.Calls(); }
  std::vector<std::string> CallsTo(std::string_view operation) const { return host.CallsTo(operation); }
  int RunWorkers() { return host.RunWorkers(); }
  std::vector<std::string> PendingWorkers() const { return host.PendingWorkers(); }

  // ---- Scenario steps.

  // The host starts the plug-in; the tracker's service exists unless told otherwise.
  void Start(bool trackerPresent = true) {
    if (trackerPresent) host.ProvideService(kPlayerService, sizeof(PlayerRegistration));
    fakehost::StartPlugin();
  }

  // The tracker's init, and the attempt it starts, run to the end. The log and the
  // sends start empty afterwards.
  void Connect() {
    onPlayerInit(0, 0);
    RunWorkers();
    ASSERT_NE(InstalledConnection(), nullptr) << "the connect attempt installed nothing";
    host.ClearCalls();
    host.ClearSent();
  }

  void StartAndConnect() {
    Start();
    Connect();
  }

  // The server's side of a first poll without a password.
  void ScriptFirstPoll(const char* status = kStatusPlaying, const char* song = kSongFull) {
    Greet();
    Reply(status);
    Reply(song);
  }

  // The server's side of a later poll.
  void ScriptPoll(const char* status = kStatusPlaying, const char* song = kSongFull) {
    Reply(status);
    Reply(song);
  }

  // The tracker's info request; the record it passes starts as TrackerRecord().
  std::int32_t Info(TrackInfo& info) { return onPlayerGetInfo(reinterpret_cast<std::uintptr_t>(&info), 0); }

  // An info request whose texts the tracker releases at once, as a tracker done with them.
  std::int32_t InfoAndRelease() {
    TrackInfo info{};
    const std::int32_t result = Info(info);
    fakehost::ReleaseTrackTexts(info);
    return result;
  }

  // An info request that must succeed; its texts are copied and released.
  TrackView InfoView() {
    TrackInfo info = TrackerRecord();
    const std::int32_t result = Info(info);
    EXPECT_EQ(result, 0) << "the info request failed";
    if (result != 0) return TrackView{};
    TrackView view;
    for (const TrackTextField& field : kTrackTextFields) view.texts[field.name] = Narrow(info.*field.member);
    fakehost::ReleaseTrackTexts(info);
    static_cast<TrackInfo&>(view) = info;
    return view;
  }

  // A fresh plug-in and fake within one test, for tables whose rows each need one.
  void Restart() {
    EXPECT_EQ(host.Misuses(), std::vector<std::string>{});
    fakehost::ResetPlugin();
    fakehost::NameKnownFunctions();
  }

  // A fresh plug-in connected to a server that greets and then sends these replies, one
  // receive each: for tables whose rows are each one connection's first poll.
  void ScriptFreshConnection(const std::vector<std::string>& replies) {
    Restart();
    StartAndConnect();
    Greet();
    for (const std::string& reply : replies) Reply(reply);
  }

  // Only the receives and sends, in order.
  std::vector<std::string> Exchange() const {
    std::vector<std::string> exchange;
    for (const std::string& call : host.Calls()) {
      if (call.rfind("ReceiveMore(", 0) == 0 || call.rfind("SendText(", 0) == 0) exchange.push_back(call);
    }
    return exchange;
  }

  // The close calls, in order.
  std::vector<std::string> Closes() const { return host.CallsTo("CloseNetHandle"); }

  ConnectionHandle InstalledConnection() {
    std::lock_guard guard(connectionLock);
    return connection;
  }
  ReceiveBufferHandle InstalledReceiveBuffer() {
    std::lock_guard guard(connectionLock);
    return receiveBuffer;
  }
  std::int32_t GreetingSeen() {
    std::lock_guard guard(connectionLock);
    return greetingSeen;
  }
  std::int32_t PendingReplies() {
    std::lock_guard guard(connectionLock);
    return pendingReplies;
  }
  std::int32_t PlayState() {
    std::lock_guard guard(connectionLock);
    return playState;
  }
  std::string VersionKept() {
    std::lock_guard guard(connectionLock);
    return std::string(versionKept);
  }

  // Every open handle of the fake is the installed one: nothing opened was dropped.
  void ExpectOnlyInstalledHandlesOpen() {
    const bool installed = InstalledConnection() != nullptr;
    EXPECT_EQ(host.OpenConnections(), installed ? 1 : 0);
    EXPECT_EQ(host.OpenReceiveBuffers(), installed ? 1 : 0);
    if (installed) {
      EXPECT_TRUE(host.IsOpen(InstalledConnection()));
      EXPECT_TRUE(host.IsOpen(InstalledReceiveBuffer()));
    }
  }
};

}  // namespace lirvo_test
