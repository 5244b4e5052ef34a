// Network clients, connections and receive buffers as opaque host handles.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/services.h"
#include "platform/talvane/host_tables.h"
#include "platform/talvane/library.h"
#include "platform/talvane/net.h"
#include "platform/talvane/net_counters.h"
#include "platform/talvane/runtime.h"
#include "platform/talvane/socket.h"

namespace talvane {

std::atomic<std::uint64_t> networkCallCounts[static_cast<int>(NetworkCall::kCount)];

namespace {

// Written only on a failure, so the exchanges that succeed pay nothing for them. One
// player polls at a time; two failures at once would at worst show the other's kind.
std::atomic<std::uint64_t> exchangeFailureCount{0};
std::atomic<int> lastExchangeFailure{static_cast<int>(ExchangeFailure::None)};

void NoteExchangeFailure(ExchangeFailure kind) {
  lastExchangeFailure.store(static_cast<int>(kind), std::memory_order_relaxed);
  exchangeFailureCount.fetch_add(1, std::memory_order_release);
}

// Tags that tell the kinds of handle apart; a closed object loses its tag.
enum : std::uint32_t {
  kClientTag = 0x544C4E43,      // "CNLT"
  kConnectionTag = 0x4E4E4F43,  // "CONN"
  kBufferTag = 0x46465542,      // "BUFF"
};

struct NetObject {
  std::uint32_t tag;
  // The image whose code registered the client the handle descends from, so that what a
  // plug-in leaves open can be closed when it is unloaded.
  const void* image = nullptr;
};

struct NetClient : NetObject {
  std::string name;
  std::u16string description;
  std::uint32_t flags = 0;
};

struct Connection : NetObject {
  SocketId socket = kNoSocket;
  // The receive wait set on the socket, so that it is changed only when a caller asks
  // for another one: a poll then costs no extra system call.
  int receiveWait = -1;
  bool handleOpen = true;
  int buffers = 0;  // receive buffers still open on it; it lives until they are closed
};

struct ReceiveBuffer : NetObject {
  Connection* connection = nullptr;
  char* bytes = nullptr;  // capacity bytes and a NUL
  std::size_t capacity = 0;
  std::size_t held = 0;
};

// The handles not yet closed. Looked at only when a handle is made, closed, or used to
// make another: the hot path trusts the tag.
struct HandleTable {
  std::mutex lock;
  std::unordered_set<const NetObject*> live;
};

HandleTable& Handles() { return NeverDestroyed<HandleTable>(); }

template <class Object>
Object* LiveObject(HostHandle handle, std::uint32_t tag) {
  auto* object = static_cast<NetObject*>(handle);
  return object != nullptr && Handles().live.count(object) != 0 && object->tag == tag
             ? static_cast<Object*>(object)
             : nullptr;
}

// Requires the handle table's lock.
void ReleaseConnectionIfUnused(Connection* connection) {
  if (!connection->handleOpen && connection->buffers == 0) {
    connection->tag = 0;
    delete connection;
  }
}

// Requires the handle table's lock; the object has been taken out of the live set.
void CloseLocked(NetObject* object) {
  switch (object->tag) {
    case kBufferTag: {
      auto* buffer = static_cast<ReceiveBuffer*>(object);
      buffer->tag = 0;
      --buffer->connection->buffers;
      ReleaseConnectionIfUnused(buffer->connection);
      std::free(buffer->bytes);
      delete buffer;
      return;
    }
    case kConnectionTag: {
      auto* connection = static_cast<Connection*>(object);
      // Buffers still open on it fail their next receive instead of reading a socket
      // that may by then belong to someone else.
      CloseSocket(connection->socket);
      connection->socket = kNoSocket;
      connection->handleOpen = false;
      ReleaseConnectionIfUnused(connection);
      return;
    }
    case kClientTag: {
      auto* client = static_cast<NetClient*>(object);
      client->tag = 0;
      delete client;
      return;
    }
    default:
      return;
  }
}

bool Grow(ReceiveBuffer* buffer) {
  if (buffer->capacity >= kMaxReceiveBufferSize) return false;
  std::size_t capacity = std::min(buffer->capacity * 2, kMaxReceiveBufferSize);
  auto* bytes = static_cast<char*>(std::realloc(buffer->bytes, capacity + 1));
  if (bytes == nullptr) return false;
  buffer->bytes = bytes;
  buffer->capacity = capacity;
  return true;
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

void ReleaseNetHandleTable() {
  auto& handles = Handles();
  std::lock_guard<std::mutex> hold(handles.lock);
  // A handle still open is left as it is, to be found: every plug-in's were closed at its
  // unload, and the runtime opens none of its own.
  if (handles.live.empty()) std::unordered_set<const NetObject*>().swap(handles.live);
}

ExchangeFailures LastExchangeFailure() {
  const std::uint64_t count = exchangeFailureCount.load(std::memory_order_acquire);
  return {count, static_cast<ExchangeFailure>(lastExchangeFailure.load(std::memory_order_relaxed))};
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
  return client;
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
  talvane::SocketId socket = talvane::ConnectSocket(request->host, request->port, timeout);
  if (socket == talvane::kNoSocket) return nullptr;
  auto* connection = new Connection;
  connection->tag = talvane::kConnectionTag;
  connection->image = image;
  connection->socket = socket;
  auto& handles = talvane::Handles();
  std::lock_guard<std::mutex> hold(handles.lock);
  handles.live.insert(connection);
  return connection;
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
  ++connection->buffers;
  handles.live.insert(buffer);
  return buffer;
}

// Answers the count of new bytes, 0 when the wait ran out with none, -1 on failure. A
// timeout of 0 or less takes only what has already arrived. No lock, no clock and no
// allocation unless the buffer must grow: a poll costs its one system call per receive,
// and one more only when the caller asks for another timeout than the connection has.
int ReceiveMore(ReceiveBufferHandle handle, ReceiveState* state) {
  auto* buffer = static_cast<ReceiveBuffer*>(handle);
  if (buffer == nullptr || state == nullptr || buffer->tag != talvane::kBufferTag) return -1;

  const std::size_t consumed = state->consumed > 0 ? static_cast<std::size_t>(state->consumed) : 0;
  state->consumed = 0;
  if (consumed >= buffer->held) {
    buffer->held = 0;
  } else if (consumed > 0) {
    buffer->held -= consumed;
    std::memmove(buffer->bytes, buffer->bytes + consumed, buffer->held);
  }

  long received = talvane::kReceiveFailed;
  Connection* connection = buffer->connection;
  const int wait = state->timeout > 0 ? state->timeout : 0;
  const bool room = buffer->held < buffer->capacity || talvane::Grow(buffer);
  if (room && connection->socket != talvane::kNoSocket) {
    const bool waitSet = wait == 0 || connection->receiveWait == wait ||
                         talvane::SetReceiveWait(connection->socket, wait);
    if (waitSet) {
      if (wait > 0) connection->receiveWait = wait;
      received = talvane::ReceiveSome(connection->socket, buffer->bytes + buffer->held,
                                      buffer->capacity - buffer->held, wait > 0);
    }
  }
  if (received > 0) buffer->held += static_cast<std::size_t>(received);
  buffer->bytes[buffer->held] = '\0';
  state->available = static_cast<std::int32_t>(buffer->held);
  state->data = buffer->bytes;
  if (received > 0) return static_cast<int>(received);
  if (received == talvane::kWaitRanOut) {
    // A look that asked for no wait found nothing yet; that is no failure.
    if (wait > 0) talvane::NoteExchangeFailure(talvane::ExchangeFailure::NoAnswer);
    return 0;
  }
  // A peer that closed (a receive of nothing into free room) fails like an error.
  talvane::NoteExchangeFailure(room ? talvane::ExchangeFailure::Closed : talvane::ExchangeFailure::TooLarge);
  return -1;
}

int SendText(ConnectionHandle handle, const char* bytes, int length, int) {
  auto* connection = static_cast<Connection*>(handle);
  if (connection == nullptr || connection->tag != talvane::kConnectionTag) return -1;
  // Nothing to send succeeds on an open connection; a negative length, or bytes that are
  // not there, fail.
  if (length < 0 || (bytes == nullptr && length > 0) || connection->socket == talvane::kNoSocket) return -1;
  if (length == 0) return 0;
  if (talvane::SendAll(connection->socket, bytes, static_cast<std::size_t>(length))) return length;
  talvane::NoteExchangeFailure(talvane::ExchangeFailure::Closed);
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
