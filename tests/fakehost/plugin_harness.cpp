#include "tests/fakehost/plugin_harness.h"

#include <cstring>
#include <mutex>

#include "host/services.h"
#include "mpd/commands.h"
#include "mpd/connection.h"
#include "mpd/poll.h"
#include "mpd/poll_clock.h"
#include "mpd/server_settings.h"
#include "options/options_page.h"
#include "plugin/plugin.h"
#include "tests/fakehost/fake_host.h"
#include "tracker/player.h"

namespace fakehost {
namespace {

PollClock::time_point FakeClockNow() { return Host().Now(); }

}  // namespace

void NameKnownFunctions() {
  FakeHost& host = Host();
  host.NameFunction(&ConnectThread, "ConnectThread");
  host.NameFunction(&ReconnectThread, "ReconnectThread");
  host.NameFunction(&onModulesLoaded, "onModulesLoaded");
  host.NameFunction(&onOptionsInitialise, "onOptionsInitialise");
  host.NameFunction(&onPlayerInit, "onPlayerInit");
  host.NameFunction(&onPlayerDeinit, "onPlayerDeinit");
  host.NameFunction(&onPlayerCheck, "onPlayerCheck");
  host.NameFunction(&onPlayerGetStatus, "onPlayerGetStatus");
  host.NameFunction(&onPlayerGetName, "onPlayerGetName");
  host.NameFunction(&onPlayerGetInfo, "onPlayerGetInfo");
  host.NameFunction(&SendCommand, "SendCommand");
}

void ResetPlugin() {
  FakeHost& host = Host();
  // Running threads are waited for first, so none of them can change the variables cleared below;
  // the loop then takes queued workers without running them.
  host.JoinWorkers();
  while (host.TakeNextWorker()) {
  }
  CloseConnection();
  thePlugin.onUnload();
  {
    std::lock_guard guard(connectionLock);
    serverPort = 0;
    serverHost = nullptr;
    serverPassword = nullptr;
    netClient = nullptr;
    trackerPresent = 0;
    connection = nullptr;
    receiveBuffer = nullptr;
    receiveState = ReceiveState{};
    greetingSeen = 0;
    pendingReplies = 0;
    awaitingReconnect = false;
    closesAtReconnect.reset();
    // Texts the tracker was handed and did not release are the fake's to reclaim.
    snapshot = TrackInfo{};
    playState = PlayStateNone;
    std::memset(versionKept, 0, sizeof versionKept);
    // Every deadline of the poll is then one that the test's script moves.
    pollClock = &FakeClockNow;
  }
  // Comes last because closing and unloading still release things through the fake, which must
  // know them until then.
  host.Reset();
}

void StartPlugin() {
  thePlugin.onLoad();
  Host().Raise("Talvane/System/ModulesLoaded");
}

int RunWorkersWithoutPause() {
  // The reconnect runs as it stands, so that what it does before and after its pause is
  // what the product does; only the pause itself takes no time.
  reconnectPause = std::chrono::milliseconds(0);
  const int ran = Host().RunWorkers();
  reconnectPause = std::chrono::milliseconds(kReconnectPauseMilliseconds);
  return ran;
}

void ReleaseTrackTexts(TrackInfo& info) {
  for (const TrackTextField& field : kTrackTextFields) {
    // A reference to the record's own pointer, so nulling it changes the record and a second call
    // releases nothing.
    const WideChar*& text = info.*field.member;
    if (text != nullptr) FreeHostMemory(const_cast<WideChar*>(text));
    text = nullptr;
  }
}

}  // namespace fakehost
