// The lifetimes of the network handles: the table of those still open, their release once
// no call is at work on them, and the closing of what a plug-in or the program leaves.
#include "platform/talvane/net/net_handles.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "platform/talvane/host_tables.h"
#include "platform/talvane/runtime.h"

namespace talvane {

HandleTable& Handles() { return NeverDestroyed<HandleTable>(); }

namespace {

std::atomic<const ConnectionWatch*> watcher{nullptr};

// The watcher lets go of its state of a handle whose memory goes.
void ReleaseWatched(void* watched) {
  const ConnectionWatch* watch = Watcher();
  if (watched != nullptr && watch != nullptr) watch->released(watched);
}

// Requires the handle table's lock.
void ReleaseConnectionIfUnused(Connection* connection) {
  if (connection->closed && connection->callsAtWork == 0 && connection->buffers == 0) {
    connection->tag = 0;
    ReleaseWatched(connection->watched);
    delete connection;
  }
}

}  // namespace

void Release(NetObject* object) {
  switch (object->tag) {
    case kBufferTag: {
      auto* buffer = static_cast<ReceiveBuffer*>(object);
      buffer->tag = 0;
      --buffer->connection->buffers;
      ReleaseWatched(buffer->watched);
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

void CloseLocked(NetObject* object) {
  object->closed = true;
  if (object->tag == kConnectionTag) {
    auto* connection = static_cast<Connection*>(object);
    const ConnectionWatch* watch = Watcher();
    if (connection->watched != nullptr && watch != nullptr) watch->closed(connection->watched);
    // A receive or send at work on it returns now; its socket stays this connection's
    // until that call lets go, so that the call never works on another's.
    if (connection->callsAtWork > 0) ShutDownSocket(connection->socket);
  }
  if (object->callsAtWork == 0) Release(object);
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

void ReleaseHandleTable() {
  auto& handles = Handles();
  std::lock_guard<std::mutex> hold(handles.lock);
  // A handle still open is left as it is, to be found: every plug-in's were closed at its
  // unload, and the runtime opens none of its own.
  if (handles.live.empty()) std::unordered_set<const NetObject*>().swap(handles.live);
}

const ConnectionWatch* Watcher() { return watcher.load(std::memory_order_acquire); }

void WatchConnections(const ConnectionWatch* watch) { watcher.store(watch, std::memory_order_release); }

}  // namespace talvane
