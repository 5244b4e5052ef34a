// The objects behind the runtime's network handles, the table of those still open and
// the hold that a receive or send keeps on them while it works without the table's lock.
// Shared by the handles' lifetimes, the notes of the wire and the network services.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "host/types.h"
#include "platform/talvane/socket.h"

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
  // The first line has been judged: a greeting, or the word of something else.
  bool firstLineJudged = false;
  // Replies owed: the greeting, then one for each request line sent, less each reply
  // that ended (a line "OK", or one beginning "ACK"). Atomic because a reader of the wire
  // may look while another thread sends.
  std::atomic<int> owed{1};
  // Bytes of a line whose end has not come yet.
  std::atomic<bool> partial{false};
  std::atomic<std::uint64_t> lastUse{0};
  // The request lines sent, and which of them ask for the status: bit i % 64 for the
  // i-th. Written by the sender (one at a time: a plug-in sends and receives under one
  // lock of its own), read by the receive that judges their replies.
  std::atomic<std::uint64_t> requestsSent{0};
  std::atomic<std::uint64_t> statusRequests{0};
  // Kept by the receives alone: the requests whose replies have ended, whether the reply
  // being read has had its "state:" line, whether a NUL byte and bytes that no request
  // asked for were noted, and the note of the last error line while no reply has ended
  // after it.
  std::uint64_t requestsAnswered = 0;
  bool stateSeen = false;
  // Bytes of the reply being read have come (a line of it, or part of one): a wait that
  // then runs out is a reply that did not end, not a server that did not answer.
  bool replyBegun = false;
  bool nulNoted = false;
  bool unaskedNoted = false;
  std::uint64_t lastRefusal = 0;
};

struct ReceiveBuffer : NetObject {
  Connection* connection = nullptr;
  char* bytes = nullptr;  // capacity bytes and a NUL
  std::size_t capacity = 0;
  std::size_t held = 0;
  // The bytes held before this offset are whole lines that have been judged; those from
  // there to `searched` are the start of a line, with no line feed among them.
  std::size_t judged = 0;
  std::size_t searched = 0;
  // The caller dropped the start of a line: its rest is no line of its own.
  bool lineStartDropped = false;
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
