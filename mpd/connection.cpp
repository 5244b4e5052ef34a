#include "mpd/connection.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include "host/host_text.h"
#include "host/net_handles.h"
#include "host/services.h"
#include "mpd/server_settings.h"

Mutex connectionLock;
ConnectionHandle connection = nullptr;
ReceiveBufferHandle receiveBuffer = nullptr;
ReceiveState receiveState = {};
std::int32_t greetingSeen = 0;
std::int32_t pendingReplies = 0;
bool awaitingReconnect = false;
std::optional<std::uint64_t> closesAtReconnect;
std::chrono::milliseconds reconnectPause{kReconnectPauseMilliseconds};

namespace {

// Counts the CloseConnection calls. An attempt whose result arrives after a close that
// began after the attempt started must not install it: whoever closed wanted it gone.
std::uint64_t closeCount GUARDED_BY(connectionLock) = 0;
// Woken by every close, so that a reconnect's pause ends at once when another close
// makes it pointless.
std::condition_variable closed;

}  // namespace

void StartConnect() { StartWorkerThread(&ConnectThread, 0); }

bool StartConnectIfNone() {
  std::lock_guard guard(connectionLock);
  if (connection != nullptr) return true;
  StartConnect();
  return false;
}

void ConnectThread(std::uintptr_t) {
  ConnectionRequest request{};
  HostText<char> host;
  NetClientHandle client;
  std::uint64_t closesAtStart;
  {
    std::lock_guard guard(connectionLock);
    // An attempt made while a connection is installed (the tracker's init does that)
    // leaves it alone, greeting state included.
    if (connection != nullptr) return;
    host.reset(serverHost != nullptr ? WideToNarrow(serverHost) : nullptr);
    request.host = host.get();
    greetingSeen = 0;
    request.port = serverPort;
    request.timeout = kConnectTimeoutSeconds;
    request.flags = kConnectFlags;
    client = netClient;
    closesAtStart = closeCount;
  }

  const ConnectionHandle made = OpenConnection(client, &request);
  // Whatever this attempt made and does not install is closed when it goes, the receive
  // buffer first: never two connections, never one dropped.
  OpenedConnection opened(made, made != nullptr ? CreateReceiveBuffer(made, kReceiveBufferSize) : nullptr);
  // A connection the poll cannot receive on is of no use.
  if (!opened.Whole()) return;

  std::lock_guard guard(connectionLock);
  // Another attempt won, or the connection was closed meanwhile.
  if (connection != nullptr || closeCount != closesAtStart) return;
  std::tie(connection, receiveBuffer) = opened.Release();
  pendingReplies = 0;
  awaitingReconnect = false;
}

void CloseConnection() {
  std::lock_guard guard(connectionLock);
  CloseInstalledConnection();
}

void CloseInstalledConnection() {
  ++closeCount;
  closed.notify_all();
  if (receiveBuffer != nullptr) {
    CloseNetHandle(receiveBuffer);
    receiveBuffer = nullptr;
  }
  if (connection != nullptr) {
    CloseNetHandle(connection);
    connection = nullptr;
  }
  pendingReplies = 0;
  awaitingReconnect = false;
}

bool StartReconnect() {
  if (StartWorkerThread(&ReconnectThread, 0) == nullptr) return false;
  awaitingReconnect = true;
  closesAtReconnect = closeCount;
  return true;
}

void ReconnectThread(std::uintptr_t) {
  {
    std::lock_guard hold(connectionLock);
    // The thread may start only after the tracker's deinit has closed the connection: a
    // close since the failed poll asked for this reconnect wanted the connection gone.
    const bool closedSinceRequest = closesAtReconnect && *closesAtReconnect != closeCount;
    closesAtReconnect.reset();
    if (closedSinceRequest) return;
    CloseInstalledConnection();
    // The pause holds no lock: the wait gives it up until it ends, and holds it again
    // whenever it looks at the count.
    const std::uint64_t closes = closeCount;
    const bool closedAgain =
        connectionLock.WaitFor(closed, reconnectPause,
                               [closes]() REQUIRES(connectionLock) { return closeCount != closes; });
    // Whoever closed meanwhile wanted the connection gone: the tracker's deinit, after
    // which nothing may reconnect by itself, or another reconnect, which goes on alone.
    if (closedAgain) return;
  }
  StartConnect();
}
