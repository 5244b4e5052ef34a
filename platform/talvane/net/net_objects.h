// The objects behind the runtime's network handles, the table of those still open and
// the hold that a receive or send keeps on them while it works without the table's lock.
// Shared by the handles' lifetimes and the network services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "host/types.h"
#include "platform/talvane/net/socket.h"

namespace talvane {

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
  // Guarded by the handle table's lock. Receives and sends work on their handles without
  // the lock, so that a close from another thread can wake them: a handle closed while
  // one is at work on it goes when the last of them lets go.
  int callsAtWork = 0;
  bool closed = false;
};

struct NetClient : NetObject {
  std::string name;
  std::u16string description;
  std::uint32_t flags = 0;
};

struct Connection : NetObject {
  SocketId socket = kNoSocket;
  // The receive wait set on the socket (a second, once it was set): it is set only once.
  int receiveWait = -1;
  int buffers = 0;  // receive buffers still open on it; it lives until they are closed
  // The watcher's state of it, or null when no watcher was there as it opened.
  void* watched = nullptr;
};

struct ReceiveBuffer : NetObject {
  Connection* connection = nullptr;
  char* bytes = nullptr;  // capacity bytes and a NUL
  std::size_t capacity = 0;
  std::size_t held = 0;
  void* watched = nullptr;  // the watcher's state of it, as its connection's
};

// The handles not yet closed. Every call on a handle looks it up here first, so that one
// already closed answers -1 instead of reading memory that was given back.
struct HandleTable {
  std::mutex lock;
  std::unordered_set<const NetObject*> live;
};

HandleTable& Handles();


// Requires the handle table's lock.
template <class Object>
Object* LiveObject(HostHandle handle, std::uint32_t tag) {
  auto* object = static_cast<NetObject*>(handle);
  return object != nullptr && Handles().live.count(object) != 0 && object->tag == tag
             ? static_cast<Object*>(object)
             : nullptr;
}

// Requires the handle table's lock; the object is closed and no call is at work on it.
void Release(NetObject* object);
// Requires the handle table's lock; the object has been taken out of the live set.
void CloseLocked(NetObject* object);
// Doubles a receive buffer's room, up to kMaxReceiveBufferSize; false when it cannot grow.
bool Grow(ReceiveBuffer* buffer);

// The handles one receive or send works on, held for as long as it works without the
// handle table's lock.
class CallAtWork {
 public:
  CallAtWork() = default;
  CallAtWork(const CallAtWork&) = delete;
  CallAtWork& operator=(const CallAtWork&) = delete;
  ~CallAtWork() {
    if (held_ == 0) return;
    std::lock_guard<std::mutex> hold(Handles().lock);
    for (int i = 0; i < held_; ++i) {
      NetObject* object = objects_[i];
      if (--object->callsAtWork == 0 && object->closed) Release(object);
    }
  }

  // The connection, held, when the handle is one that is open; else null.
  Connection* HoldConnection(HostHandle handle) {
    std::lock_guard<std::mutex> hold(Handles().lock);
    auto* connection = LiveObject<Connection>(handle, kConnectionTag);
    if (connection != nullptr) Hold(connection);
    return connection;
  }
  // The receive buffer, held, when the handle is one that is open; else null. Its
  // connection is held too when that is open, and *connection is null when it is not: a
  // connection that was closed has no socket to read, even while a call keeps it.
  ReceiveBuffer* HoldBuffer(HostHandle handle, Connection** connection) {
    std::lock_guard<std::mutex> hold(Handles().lock);
    auto* buffer = LiveObject<ReceiveBuffer>(handle, kBufferTag);
    *connection = nullptr;
    if (buffer == nullptr) return nullptr;
    Hold(buffer);
    if (!buffer->connection->closed) {
      *connection = buffer->connection;
      Hold(*connection);
    }
    return buffer;
  }

 private:
  // Requires the handle table's lock.
  void Hold(NetObject* object) {
    ++object->callsAtWork;
    objects_[held_++] = object;
  }

  NetObject* objects_[2] = {};  // a buffer and its connection at the most
  int held_ = 0;
};

}  // namespace talvane
