// Network clients, connections and receive buffers as opaque host handles.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "host/services.h"
#include "platform/talvane/host_tables.h"
#include "platform/talvane/library.h"
#include "platform/talvane/net/net.h"
#include "platform/talvane/net/net_counters.h"
#include "platform/talvane/net/net_handles.h"
#include "platform/talvane/net/socket.h"
#include "platform/talvane/runtime.h"

namespace talvane {

std::atomic<std::uint64_t> networkCallCounts[static_cast<int>(NetworkCall::kCount)];

namespace {

// How long one blocking receive waits, in seconds.
constexpr int kReceiveWaitSlice = 1;

}  // namespace

namespace {

struct ConnectRecord {
  std::mutex lock;
  ConnectOutcome last;
};

ConnectRecord& Connects() { return NeverDestroyed<ConnectRecord>(); }

void NoteConnectOutcome(const ConnectError& error, int timeoutSeconds) {
  ConnectRecord& record = Connects();
  std::lock_guard<std::mutex> hold(record.lock);
  ++record.last.ended;
  record.last.failure = error.failure;
  record.last.words = error.words;
  record.last.timeoutSeconds = timeoutSeconds;
}

}  // namespace

std::size_t CloseNetHandlesOf(const void* image) {
  if (image == nullptr) return 0;
  auto& handles = Handles();
  std::lock_guard<std::mutex> hold(handles.lock);
  std::vector<NetObject*> left[3];  // buffers, connections, clients: the closing order
  for (const NetObject* object : handles.live) {
    if (object->image != image) continue;
    const int rank = object->tag == kBufferTag ? 0 : object->tag == kConnectionTag ? 1 : 2;
    left[rank].push_back(const_cast<NetObject*>(object));
  }
  std::size_t closed = 0;
  for (auto& objects : left) {
    for (NetObject* object : objects) {
      handles.live.erase(object);
      CloseLocked(object);
      ++closed;
    }
  }
  return closed;
}

void ShutDownConnections() {
  auto& handles = Handles();
  std::lock_guard<std::mutex> hold(handles.lock);
  StopConnects(true);
  for (const NetObject* object : handles.live) {
    if (object->tag == kConnectionTag) ShutDownSocket(static_cast<const Connection*>(object)->socket);
  }
}

void ResumeConnections() { StopConnects(false); }

void ReleaseNetHandleTable() {
  ReleaseHandleTable();
  // What a watcher keeps of the wire is read only while a plug-in runs.
  if (const ConnectionWatch* watch = Watcher(); watch != nullptr) watch->unloaded();
  ConnectRecord& connects = Connects();
  std::lock_guard<std::mutex> outcome(connects.lock);
  std::string().swap(connects.last.words);
}

ConnectOutcome LastConnectOutcome() {
  ConnectRecord& record = Connects();
  std::lock_guard<std::mutex> hold(record.lock);
  return record.last;
}

NetworkCallCounts NetworkCalls() {
  auto count = [](NetworkCall call) {
    return networkCallCounts[static_cast<int>(call)].load(std::memory_order_relaxed);
  };
  return {count(NetworkCall::Receive), count(NetworkCall::Send), count(NetworkCall::WaitChange)};
}

}  // namespace talvane

using talvane::Connection;
using talvane::NetClient;
using talvane::ReceiveBuffer;

// The record's flags are not interpreted by this host; the client only groups the
// connections a plug-in makes.
NetClientHandle RegisterNetClient(const NetClientRecord* record) {
  if (record == nullptr) return nullptr;
  auto* client = new NetClient;
  client->tag = talvane::kClientTag;
  client->image = talvane::ImageOf(__builtin_return_address(0));
  if (record->name != nullptr) client->name = record->name;
  if (record->description != nullptr)
    client->description.assign(reinterpret_cast<const char16_t*>(record->description));
  client->flags = record->flags;
  auto& handles = talvane::Handles();
  std::lock_guard<std::mutex> hold(handles.lock);
  handles.live.insert(client);
  return reinterpret_cast<NetClientHandle>(client);
}

// The request's flags are not interpreted; a timeout of 0 means the usual 5 seconds.
ConnectionHandle OpenConnection(NetClientHandle client, const ConnectionRequest* request) {
  if (request == nullptr || request->host == nullptr) return nullptr;
  const void* image;
  {
    auto& handles = talvane::Handles();
    std::lock_guard<std::mutex> hold(handles.lock);
    auto* live = talvane::LiveObject<NetClient>(client, talvane::kClientTag);
    if (live == nullptr) return nullptr;
    image = live->image;
  }
  int timeout = request->timeout == 0 ? 5 : static_cast<int>(std::min<std::uint32_t>(request->timeout, 3600));
  talvane::ConnectError error;
  talvane::SocketId socket = talvane::ConnectSocket(request->host, request->port, timeout, &error);
  talvane::NoteConnectOutcome(error, timeout);
  if (socket == talvane::kNoSocket) return nullptr;
  auto* connection = new Connection;
  connection->tag = talvane::kConnectionTag;
  connection->image = image;
  connection->socket = socket;
  if (const talvane::ConnectionWatch* watch = talvane::Watcher(); watch != nullptr) connection->watched = watch->opened();
  auto& handles = talvane::Handles();
  std::lock_guard<std::mutex> hold(handles.lock);
  handles.live.insert(connection);
  return reinterpret_cast<ConnectionHandle>(connection);
}

ReceiveBufferHandle CreateReceiveBuffer(ConnectionHandle handle, int size) {
  if (size <= 0 || static_cast<std::size_t>(size) > talvane::kMaxReceiveBufferSize) return nullptr;
  auto& handles = talvane::Handles();
  std::lock_guard<std::mutex> hold(handles.lock);
  auto* connection = talvane::LiveObject<Connection>(handle, talvane::kConnectionTag);
  if (connection == nullptr) return nullptr;
  auto* bytes = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
  if (bytes == nullptr) return nullptr;
  bytes[0] = '\0';
  auto* buffer = new ReceiveBuffer;
  buffer->tag = talvane::kBufferTag;
  buffer->image = connection->image;
  buffer->connection = connection;
  buffer->bytes = bytes;
  buffer->capacity = static_cast<std::size_t>(size);
  const talvane::ConnectionWatch* watch = talvane::Watcher();
  if (connection->watched != nullptr && watch != nullptr) buffer->watched = watch->bufferMade(connection->watched);
  ++connection->buffers;
  handles.live.insert(buffer);
  return reinterpret_cast<ReceiveBufferHandle>(buffer);
}

// Answers the count of new bytes, 0 when the wait ran out with none, -1 on failure. A
// timeout of 0 or less takes only what has already arrived. No clock and no allocation
// unless the buffer must grow, and the handle table's lock only to look the handle up and
// to let it go: a poll costs its one system call per receive that finds bytes within its
// first second, one more per further second it waits, and one more on the connection's
// first wait, which sets the socket's.
int ReceiveMore(ReceiveBufferHandle handle, ReceiveState* state) {
  if (state == nullptr) return -1;
  talvane::CallAtWork call;
  Connection* connection;
  ReceiveBuffer* buffer = call.HoldBuffer(handle, &connection);
  if (buffer == nullptr) return -1;

  // Read once: the buffer's and its connection's states were made by this watcher.
  const talvane::ConnectionWatch* watch = buffer->watched != nullptr ? talvane::Watcher() : nullptr;
  void* watched = connection != nullptr ? connection->watched : nullptr;
  const std::size_t consumed = state->consumed > 0 ? static_cast<std::size_t>(state->consumed) : 0;
  state->consumed = 0;
  if (consumed > 0 && watch != nullptr) watch->consumed(buffer->watched, consumed, buffer->held);
  if (consumed >= buffer->held) {
    buffer->held = 0;
  } else if (consumed > 0) {
    buffer->held -= consumed;
    std::memmove(buffer->bytes, buffer->bytes + consumed, buffer->held);
  }

  long received = talvane::kReceiveFailed;
  const int wait = state->timeout > 0 ? state->timeout : 0;
  const bool room = buffer->held < buffer->capacity || talvane::Grow(buffer);
  if (room && connection != nullptr) {
    if (watch != nullptr) watch->used(watched);
    // The socket waits a second at a time, set once, and a wait of several seconds is
    // that many receives that each wait a second: a poll's later receives, which ask
    // only for what is left of its time, then cost no system call of their own.
    const bool waitSet = wait == 0 || connection->receiveWait == talvane::kReceiveWaitSlice ||
                         talvane::SetReceiveWait(connection->socket, talvane::kReceiveWaitSlice);
    if (waitSet) {
      if (wait > 0) connection->receiveWait = talvane::kReceiveWaitSlice;
      for (int waited = 0;;) {
        received = talvane::ReceiveSome(connection->socket, buffer->bytes + buffer->held,
                                        buffer->capacity - buffer->held, wait > 0);
        waited += talvane::kReceiveWaitSlice;
        if (received != talvane::kWaitRanOut || waited >= wait) break;
      }
    }
  }
  if (received > 0) buffer->held += static_cast<std::size_t>(received);
  buffer->bytes[buffer->held] = '\0';
  state->available = static_cast<std::int32_t>(buffer->held);
  state->data = buffer->bytes;
  if (received > 0) {
    if (watch != nullptr) watch->received(watched, buffer->watched, buffer->bytes, buffer->held, static_cast<std::size_t>(received));
    return static_cast<int>(received);
  }
  if (received == talvane::kWaitRanOut) {
    // A look that asked for no wait found nothing yet; that is no failure.
    if (wait > 0 && watch != nullptr) watch->ended(watched, talvane::ConnectionEnd::WaitRanOut);
    return 0;
  }
  // A peer that closed (a receive of nothing into free room) fails like an error.
  if (watch != nullptr) watch->ended(watched, room ? talvane::ConnectionEnd::Cut : talvane::ConnectionEnd::TooLarge);
  return -1;
}

int SendText(ConnectionHandle handle, const char* bytes, int length, int) {
  talvane::CallAtWork call;
  Connection* connection = call.HoldConnection(handle);
  if (connection == nullptr) return -1;
  // Nothing to send succeeds on an open connection; a negative length, or bytes that are
  // not there, fail.
  if (length < 0 || (bytes == nullptr && length > 0)) return -1;
  if (length == 0) return 0;
  const talvane::ConnectionWatch* watch = connection->watched != nullptr ? talvane::Watcher() : nullptr;
  if (watch != nullptr) {
    watch->used(connection->watched);
    watch->sending(connection->watched, bytes, static_cast<std::size_t>(length));
  }
  if (talvane::SendAll(connection->socket, bytes, static_cast<std::size_t>(length))) return length;
  if (watch != nullptr) watch->ended(connection->watched, talvane::ConnectionEnd::Cut);
  return -1;
}

// Closing a handle twice, or one that never was, does nothing and answers -1.
int CloseNetHandle(HostHandle handle) {
  auto& handles = talvane::Handles();
  std::lock_guard<std::mutex> hold(handles.lock);
  auto* object = static_cast<talvane::NetObject*>(handle);
  if (object == nullptr || handles.live.erase(object) == 0) return -1;
  talvane::CloseLocked(object);
  return 0;
}
