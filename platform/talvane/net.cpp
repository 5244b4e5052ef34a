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
#include "platform/talvane/net.h"
#include "platform/talvane/net_counters.h"
#include "platform/talvane/runtime.h"
#include "platform/talvane/socket.h"

namespace talvane {

std::atomic<std::uint64_t> networkCallCounts[static_cast<int>(NetworkCall::kCount)];

namespace {

// What the network layer notes of the wire beyond plain traffic. Noted only when it
// happens, so the exchanges that go well pay nothing for it.
enum class WireEvent { NotMpd, TooLarge, Cut, NoAnswer, ErrorLine, Unfinished, NulByte, OutOfStep };

struct WireNote {
  std::uint64_t sequence = 0;
  WireEvent event = WireEvent::Cut;
  std::string words;  // the server's line for NotMpd and ErrorLine, how for OutOfStep
  // For an ErrorLine: a later reply ended on its connection, so the exchange went on past
  // the refusal (a refused command, or a password that a server without one refuses).
  bool answered = false;
};

// The last notes, oldest first overwritten: a reader asks only about its own handler
// call, which notes a few at most.
struct WireJournal {
  std::mutex lock;
  WireNote notes[32];
};

WireJournal& Journal() { return NeverDestroyed<WireJournal>(); }

std::atomic<std::uint64_t> lastNote{0};
// Receives and sends made; a connection keeps the count of its last use, so that a reader
// can tell the connections used since its mark.
std::atomic<std::uint64_t> wireUses{0};

// A server's line is quoted to the user; one that runs on is cut at a character.
constexpr std::size_t kLongestWords = 200;

std::string Words(const char* line, std::size_t length) {
  // The line ending of a peer that ends its lines as many protocols do is no part of them.
  if (length > 0 && line[length - 1] == '\r') --length;
  return std::string(line, CutAtCharacter(line, length, kLongestWords));
}

// Returns the note's sequence number.
std::uint64_t Note(WireEvent event, std::string words = {}) {
  WireJournal& journal = Journal();
  std::lock_guard<std::mutex> hold(journal.lock);
  const std::uint64_t sequence = lastNote.load(std::memory_order_relaxed) + 1;
  WireNote& note = journal.notes[sequence % std::size(journal.notes)];
  note.sequence = sequence;
  note.event = event;
  note.words = std::move(words);
  note.answered = false;
  lastNote.store(sequence, std::memory_order_release);
  return sequence;
}

// A later reply ended after the error line noted as `sequence`.
void NoteAnswered(std::uint64_t sequence) {
  WireJournal& journal = Journal();
  std::lock_guard<std::mutex> hold(journal.lock);
  WireNote& note = journal.notes[sequence % std::size(journal.notes)];
  if (note.sequence == sequence) note.answered = true;
}

// How long one blocking receive waits, in seconds.
constexpr int kReceiveWaitSlice = 1;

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
  // being read has had its "state:" line, whether a NUL byte was noted, and the note of
  // the last error line while no reply has ended after it.
  std::uint64_t requestsAnswered = 0;
  bool stateSeen = false;
  bool nulNoted = false;
  std::uint64_t lastRefusal = 0;
};

struct ReceiveBuffer : NetObject {
  Connection* connection = nullptr;
  char* bytes = nullptr;  // capacity bytes and a NUL
  std::size_t capacity = 0;
  std::size_t held = 0;
  // The bytes held before this offset are whole lines that have been judged.
  std::size_t judged = 0;
  // The caller dropped the start of a line: its rest is no line of its own.
  bool lineStartDropped = false;
};

bool StartsWith(const char* line, std::size_t length, const char* prefix, std::size_t prefixLength) {
  return length >= prefixLength && std::memcmp(line, prefix, prefixLength) == 0;
}

// Whether the reply being read answers a request for the status. A reply that no request
// is owed, or one to a request whose bit a later one has since taken, is not judged.
bool AnswersStatus(const Connection* connection) {
  constexpr std::uint64_t kBits = 64;
  const std::uint64_t sent = connection->requestsSent.load(std::memory_order_acquire);
  const std::uint64_t index = connection->requestsAnswered;
  if (index >= sent || sent - index > kBits) return false;
  return (connection->statusRequests.load(std::memory_order_relaxed) >> (index % kBits) & 1) != 0;
}

// The end of a reply, an error line's when errorLine is given. The error line that came
// before it is answered: the exchange went on past it.
void ReplyEnded(Connection* connection, const char* errorLine = nullptr, std::size_t length = 0) {
  if (connection->lastRefusal != 0) NoteAnswered(std::exchange(connection->lastRefusal, 0));
  const bool owed = connection->owed.load(std::memory_order_relaxed) > 0;
  if (errorLine != nullptr) {
    connection->lastRefusal = Note(WireEvent::ErrorLine, Words(errorLine, length));
  } else if (owed && !connection->stateSeen && AnswersStatus(connection)) {
    // Every server of the protocol says its state in every status reply: one without is
    // the reply to something else, and every reply after it is out of step too.
    Note(WireEvent::OutOfStep, "a status reply without a state");
  }
  connection->stateSeen = false;
  if (!owed) return;
  connection->owed.fetch_sub(1, std::memory_order_relaxed);
  ++connection->requestsAnswered;
}

// The first line of a connection is judged as soon as it can be told apart from a
// greeting, whole or not, so that a peer that never ends its line is named too.
void JudgeFirstLine(Connection* connection, const char* line, std::size_t length, bool whole) {
  constexpr char kGreeting[] = "OK MPD ";
  constexpr std::size_t kGreetingLength = sizeof kGreeting - 1;
  const std::size_t compared = std::min(length, kGreetingLength);
  const bool greeting = std::memcmp(line, kGreeting, compared) == 0;
  if (greeting && !whole) return;  // may yet be one
  connection->firstLineJudged = true;
  if (connection->owed.load(std::memory_order_relaxed) > 0) connection->owed.fetch_sub(1, std::memory_order_relaxed);
  if (!greeting || length < kGreetingLength) Note(WireEvent::NotMpd, Words(line, length));
}

// Read as the plug-in's reply scanner reads a line: by its start alone, and with a
// carriage return before its line feed as part of its end.
void JudgeLine(Connection* connection, const char* line, std::size_t length) {
  if (length > 0 && line[length - 1] == '\r') --length;
  if (length == 2 && line[0] == 'O' && line[1] == 'K') {
    ReplyEnded(connection);
  } else if (StartsWith(line, length, "ACK", 3)) {
    ReplyEnded(connection, line, length);
  } else if (StartsWith(line, length, "state:", 6)) {
    connection->stateSeen = true;
  }
}

// One pass over the bytes that the last receive brought: the lines they completed, and
// a NUL byte among them, which no server of the protocol sends.
void JudgeNewBytes(ReceiveBuffer* buffer, std::size_t count) {
  Connection* connection = buffer->connection;
  const char* end = buffer->bytes + buffer->held;
  if (!connection->nulNoted && std::memchr(end - count, '\0', count) != nullptr) {
    connection->nulNoted = true;
    Note(WireEvent::NulByte);
  }
  const char* line = buffer->bytes + buffer->judged;
  while (const char* feed = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)))) {
    const std::size_t length = static_cast<std::size_t>(feed - line);
    if (buffer->lineStartDropped) {
      buffer->lineStartDropped = false;
    } else if (!connection->firstLineJudged) {
      JudgeFirstLine(connection, line, length, true);
    } else {
      JudgeLine(connection, line, length);
    }
    line = feed + 1;
  }
  buffer->judged = static_cast<std::size_t>(line - buffer->bytes);
  const bool partial = line != end;
  if (partial && !connection->firstLineJudged && !buffer->lineStartDropped)
    JudgeFirstLine(connection, line, static_cast<std::size_t>(end - line), false);
  connection->partial.store(partial, std::memory_order_relaxed);
}

bool Unfinished(const Connection* connection) {
  return connection->owed.load(std::memory_order_relaxed) > 0 || connection->partial.load(std::memory_order_relaxed);
}

void Used(Connection* connection) {
  connection->lastUse.store(wireUses.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// One request line (without its line feed) goes out: which request it is, for the
// judging of its reply.
void Requested(Connection* connection, const char* line, std::size_t length) {
  const std::uint64_t index = connection->requestsSent.load(std::memory_order_relaxed);
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if (length == 6 && std::memcmp(line, "status", 6) == 0) {
    connection->statusRequests.fetch_or(bit, std::memory_order_relaxed);
  } else {
    connection->statusRequests.fetch_and(~bit, std::memory_order_relaxed);
  }
  connection->requestsSent.store(index + 1, std::memory_order_release);
}

// The handles not yet closed. Every call on a handle looks it up here first, so that one
// already closed answers -1 instead of reading memory that was given back.
struct HandleTable {
  std::mutex lock;
  std::unordered_set<const NetObject*> live;
};

HandleTable& Handles() { return NeverDestroyed<HandleTable>(); }

// Requires the handle table's lock.
template <class Object>
Object* LiveObject(HostHandle handle, std::uint32_t tag) {
  auto* object = static_cast<NetObject*>(handle);
  return object != nullptr && Handles().live.count(object) != 0 && object->tag == tag
             ? static_cast<Object*>(object)
             : nullptr;
}

// Requires the handle table's lock.
void ReleaseConnectionIfUnused(Connection* connection) {
  if (connection->closed && connection->callsAtWork == 0 && connection->buffers == 0) {
    connection->tag = 0;
    delete connection;
  }
}

// Requires the handle table's lock; the object is closed and no call is at work on it.
void Release(NetObject* object) {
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

// Requires the handle table's lock; the object has been taken out of the live set.
void CloseLocked(NetObject* object) {
  object->closed = true;
  if (object->tag == kConnectionTag) {
    auto* connection = static_cast<Connection*>(object);
    // Closed while a reply was still owed: whoever reads the wire after this close
    // must still learn that the reply never ended.
    if (connection->lastUse.load(std::memory_order_relaxed) != 0 && Unfinished(connection))
      Note(WireEvent::Unfinished);
    // A receive or send at work on it returns now; its socket stays this connection's
    // until that call lets go, so that the call never works on another's.
    if (connection->callsAtWork > 0) ShutDownSocket(connection->socket);
  }
  if (object->callsAtWork == 0) Release(object);
}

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

WireMark MarkWire() {
  return {lastNote.load(std::memory_order_acquire), wireUses.load(std::memory_order_relaxed)};
}

bool WireEventsSince(WireMark mark) { return lastNote.load(std::memory_order_acquire) != mark.event; }

WireSeen WireSeenSince(WireMark mark) {
  WireSeen seen;
  seen.exchanged = wireUses.load(std::memory_order_relaxed) != mark.calls;
  {
    WireJournal& journal = Journal();
    std::lock_guard<std::mutex> hold(journal.lock);
    const std::uint64_t last = lastNote.load(std::memory_order_relaxed);
    const std::uint64_t kept = std::size(journal.notes);
    const std::uint64_t first = std::max(mark.event + 1, last >= kept ? last - kept + 1 : 1);
    for (std::uint64_t sequence = first; sequence <= last; ++sequence) {
      const WireNote& note = journal.notes[sequence % kept];
      switch (note.event) {
        case WireEvent::NotMpd:
          seen.notMpd = true;
          seen.firstLine = note.words;
          break;
        case WireEvent::TooLarge: seen.tooLarge = true; break;
        case WireEvent::Cut: seen.cut = true; break;
        case WireEvent::NoAnswer: seen.noAnswer = true; break;
        case WireEvent::ErrorLine:
          if (!note.answered) seen.stoppedAt = seen.errorLines.size();
          seen.errorLines.push_back(note.words);
          break;
        case WireEvent::Unfinished: seen.unfinished = true; break;
        case WireEvent::NulByte: seen.nulByte = true; break;
        case WireEvent::OutOfStep:
          if (seen.outOfStep.empty()) seen.outOfStep = note.words;
          break;
      }
    }
  }
  if (!seen.unfinished && seen.exchanged) {
    auto& handles = Handles();
    std::lock_guard<std::mutex> hold(handles.lock);
    for (const NetObject* object : handles.live) {
      if (object->tag != kConnectionTag) continue;
      const auto* connection = static_cast<const Connection*>(object);
      if (connection->lastUse.load(std::memory_order_relaxed) > mark.calls && Unfinished(connection))
        seen.unfinished = true;
    }
  }
  return seen;
}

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

void ReleaseNetHandleTable() {
  auto& handles = Handles();
  std::lock_guard<std::mutex> hold(handles.lock);
  // A handle still open is left as it is, to be found: every plug-in's were closed at its
  // unload, and the runtime opens none of its own.
  if (handles.live.empty()) std::unordered_set<const NetObject*>().swap(handles.live);
  // What the wire showed is read only while a plug-in runs; the servers' words go too.
  WireJournal& journal = Journal();
  std::lock_guard<std::mutex> words(journal.lock);
  for (WireNote& note : journal.notes) std::string().swap(note.words);
  ConnectRecord& connects = Connects();
  std::lock_guard<std::mutex> outcome(connects.lock);
  std::string().swap(connects.last.words);
}

ConnectOutcome LastConnectOutcome() {
  ConnectRecord& record = Connects();
  std::lock_guard<std::mutex> hold(record.lock);
  return record.last;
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

  const std::size_t consumed = state->consumed > 0 ? static_cast<std::size_t>(state->consumed) : 0;
  state->consumed = 0;
  if (consumed > 0) {
    if (consumed > buffer->judged && buffer->judged < buffer->held) buffer->lineStartDropped = true;
    buffer->judged -= std::min(consumed, buffer->judged);
  }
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
    talvane::Used(connection);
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
    talvane::JudgeNewBytes(buffer, static_cast<std::size_t>(received));
    return static_cast<int>(received);
  }
  if (received == talvane::kWaitRanOut) {
    // A look that asked for no wait found nothing yet; that is no failure.
    if (wait > 0) talvane::Note(talvane::WireEvent::NoAnswer);
    return 0;
  }
  // A peer that closed (a receive of nothing into free room) fails like an error.
  talvane::Note(room ? talvane::WireEvent::Cut : talvane::WireEvent::TooLarge);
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
  talvane::Used(connection);
  // Each line sent is a request whose reply is owed.
  int lines = 0;
  const char* end = bytes + length;
  for (const char* line = bytes; line < end;) {
    const char* feed = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (feed == nullptr) break;
    talvane::Requested(connection, line, static_cast<std::size_t>(feed - line));
    ++lines;
    line = feed + 1;
  }
  connection->owed.fetch_add(lines, std::memory_order_relaxed);
  if (talvane::SendAll(connection->socket, bytes, static_cast<std::size_t>(length))) return length;
  talvane::Note(talvane::WireEvent::Cut);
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
