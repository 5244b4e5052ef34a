// The fake's network: net clients, connections, receive buffers, the scripted server
// bytes and the recorded sends.
#include <algorithm>
#include <cstring>

#include "tests/fakehost/fake_host.h"
#include "tests/fakehost/log_format.h"

namespace fakehost {

namespace {

// The real host lets a receive buffer grow to this and fails a receive beyond it.
constexpr std::size_t kMaxHeldBytes = 1 << 20;

// Without a space, `find` gives `npos` and the minimum is the whole line: "status" stays "status",
// while "password abc" gives "password".
std::string_view LineCommand(std::string_view line) {
  return line.substr(0, std::min(line.find(' '), line.size()));
}

}  // namespace

// ---- Script.

void FakeHost::Greet(std::string_view version) {
  // Goes through Reply, so the greeting is a scripted event and uses up a pending SplitNextReply.
  // Reply takes the lock, so none is taken here.
  Reply("OK MPD " + std::string(version) + "\n");
}

// Queues the text as one or more deliveries of nearly equal size, longer ones first: 10 bytes in 3
// parts become 4, 3 and 3. The part count is held between 1 and the text's length, so "OK\n" split
// in 5 gives three single bytes, and an empty text still queues one empty delivery.
void FakeHost::Reply(std::string_view text) {
  std::lock_guard lock(mutex_);
  const std::size_t parts =
      std::max<std::size_t>(1, std::min<std::size_t>(splitNextReply_ > 0 ? splitNextReply_ : 1, text.size()));
  // The split holds for one reply; the next one is whole again unless SplitNextReply is called
  // anew.
  splitNextReply_ = 0;
  const std::size_t base = text.size() / parts;
  std::size_t extra = text.size() % parts;
  std::size_t offset = 0;
  for (std::size_t part = 0; part < parts; ++part) {
    std::size_t length = base + (extra > 0 ? 1 : 0);
    if (extra > 0) --extra;
    script_.push_back(ReceiveEvent{EventKind::Deliver, std::string(text.substr(offset, length))});
    offset += length;
  }
}

// Zero or a negative count leaves the next Reply whole. ReplyAfter, ReplyUnasked and Trickle
// neither apply nor use up the split.
void FakeHost::SplitNextReply(int parts) {
  std::lock_guard lock(mutex_);
  splitNextReply_ = parts;
}

// The receive that takes this event returns 0 and uses up its full wait on the fake clock.
void FakeHost::DeliverNothing() {
  std::lock_guard lock(mutex_);
  script_.push_back(ReceiveEvent{EventKind::Nothing, {}});
}

// The delay is counted down by the waits of the receives that reach this event, not by
// AdvanceClock. While it exceeds a receive's wait, that receive gets nothing.
void FakeHost::ReplyAfter(std::chrono::milliseconds delay, std::string_view text) {
  std::lock_guard lock(mutex_);
  script_.push_back(ReceiveEvent{EventKind::Deliver, std::string(text), delay});
}

// The last field marks bytes that even a receive with zero wait gets when no reply is owed, which
// DoReceiveMore otherwise holds back.
void FakeHost::ReplyUnasked(std::string_view text) {
  std::lock_guard lock(mutex_);
  script_.push_back(ReceiveEvent{EventKind::Deliver, std::string(text), std::chrono::milliseconds(0), true});
}

// Each byte is its own event, and only the front event's delay runs down, so the delays add up:
// "OK\n" at 400 ms takes three deliveries and 1200 ms.
void FakeHost::Trickle(std::string_view text, std::chrono::milliseconds every) {
  std::lock_guard lock(mutex_);
  for (char byte : text) script_.push_back(ReceiveEvent{EventKind::Deliver, std::string(1, byte), every});
}

std::chrono::steady_clock::time_point FakeHost::Now() const {
  std::lock_guard lock(mutex_);
  return clock_;
}

void FakeHost::AdvanceClock(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  clock_ += by;
}

// Counts only the time that receives spent waiting. AdvanceClock and the pauses move the clock but
// not this sum.
std::chrono::milliseconds FakeHost::TimeWaited() const {
  std::lock_guard lock(mutex_);
  return waited_;
}

// The failure joins the end of the script, so events queued earlier are delivered first.
// FailReceive picks a receive by number instead.
void FakeHost::FailNextReceive() {
  std::lock_guard lock(mutex_);
  script_.push_back(ReceiveEvent{EventKind::Fail, {}});
}

// `n` counts from the receives made so far, with 1 as the next: after 4 receives, 2 means the
// sixth. The scripted event that receive would have taken stays queued for a later one.
void FakeHost::FailReceive(int n) {
  std::lock_guard lock(mutex_);
  receiveOverrides_[receives_ + n] = EventKind::Fail;
}

// Pauses set for the same receive add up, whereas a second override for one receive replaces the
// first.
void FakeHost::PauseAtReceive(int n, std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  receivePauses_[receives_ + n] += pause;
}

void FakeHost::PauseAtSend(int n, std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  sendPauses_[sends_ + n] += pause;
}

void FakeHost::DeliverNothingAtReceive(int n) {
  std::lock_guard lock(mutex_);
  receiveOverrides_[receives_ + n] = EventKind::Nothing;
}

std::size_t FakeHost::ScriptedReceivesLeft() const {
  std::lock_guard lock(mutex_);
  return script_.size();
}

int FakeHost::Receives() const {
  std::lock_guard lock(mutex_);
  return receives_;
}

void FakeHost::Serve(ServerScript script) {
  std::lock_guard lock(mutex_);
  server_ = std::move(script);
}

// Output already pending on a connection is kept but not delivered, since a receive reads it only
// while `server_` is set.
void FakeHost::StopServing() {
  std::lock_guard lock(mutex_);
  server_.reset();
}

FakeHost::EventKind FakeHost::EventOf(Arrival::Kind kind) {
  switch (kind) {
    case Arrival::Kind::Bytes: return EventKind::Deliver;
    case Arrival::Kind::Nothing: return EventKind::Nothing;
    case Arrival::Kind::Failure: return EventKind::Fail;
  }
  // Reached only by a value outside the enumeration, which then counts as a failed receive.
  return EventKind::Fail;
}

// A peer takes precedence over the script set by Serve, both for lines sent and for receives. Only
// the pointer is stored, so the peer must outlive its use here, and its methods run with `mutex_`
// held.
void FakeHost::ServeBy(Peer* peer) {
  std::lock_guard lock(mutex_);
  peer_ = peer;
}

void FakeHost::WatchWireBy(WireWatcher* watcher) {
  std::lock_guard lock(mutex_);
  watcher_ = watcher;
}

// Needs `mutex_` held and a peer or `server_` set, because without a peer `server_` is
// dereferenced unchecked. The line comes without its newline.
void FakeHost::ServeLineLocked(Connection& connection, std::string_view line) {
  if (peer_ != nullptr) {
    peer_->LineSent(connection.name, line, clock_);
    return;
  }
  const std::string_view command = LineCommand(line);
  if (command == "status") {
    // Replies are appended, so several lines sent before a receive are answered in order and
    // arrive together.
    connection.pendingOutput += server_->status;
  } else if (command == "currentsong") {
    connection.pendingOutput += server_->currentSong;
  } else if (command == "password") {
    connection.pendingOutput += server_->passwordReply;
  } else {
    connection.pendingOutput += server_->otherReply;
  }
}

// ---- Sends.

std::vector<std::string> FakeHost::Sent() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  // Holds the full text of each send on an open connection, including one that a peer then cut
  // short or failed.
  for (const SentText& sent : sent_) texts.push_back(sent.bytes);
  return texts;
}

std::vector<SentText> FakeHost::SentRecords() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void FakeHost::ClearSent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

// ---- Failures and hooks.

void FakeHost::FailNextRegisterNetClient() {
  std::lock_guard lock(mutex_);
  ++failRegisterNetClient_;
}

void FakeHost::FailNextOpen(int count) {
  std::lock_guard lock(mutex_);
  failOpens_ += count;
}

void FakeHost::FailNextReceiveBuffer() {
  std::lock_guard lock(mutex_);
  ++failReceiveBuffers_;
}

// Clears the counted failures and the per-receive overrides, including those of
// DeliverNothingAtReceive. Failures queued by FailNextReceive stay in the script, and the pauses
// stay too.
void FakeHost::StopFailing() {
  std::lock_guard lock(mutex_);
  failRegisterNetClient_ = 0;
  failOpens_ = 0;
  failReceiveBuffers_ = 0;
  failWorkerStarts_ = 0;
  receiveOverrides_.clear();
}

// The hook runs once, on the next open that has a request, even if that open is made to fail.
void FakeHost::OnNextOpenConnection(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  openHook_ = std::move(hook);
}

std::vector<RegisteredNetClient> FakeHost::NetClients() const {
  std::lock_guard lock(mutex_);
  return netClients_;
}

std::vector<OpenedConnection> FakeHost::ConnectionRequests() const {
  std::lock_guard lock(mutex_);
  return connectionRequests_;
}

int FakeHost::OpenConnections() const {
  std::lock_guard lock(mutex_);
  // Closed connections keep their entry, so the map's size would count too many; the flag decides.
  return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                        [](const auto& entry) { return entry.second.open; }));
}

int FakeHost::OpenReceiveBuffers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(buffers_.begin(), buffers_.end(),
                                        [](const auto& entry) { return entry.second.open; }));
}

int FakeHost::ConnectionsOpened() const {
  std::lock_guard lock(mutex_);
  return connectionsOpened_;
}

bool FakeHost::IsOpen(HostHandle handle) const {
  std::lock_guard lock(mutex_);
  if (auto found = connections_.find(handle); found != connections_.end()) return found->second.open;
  if (auto found = buffers_.find(handle); found != buffers_.end()) return found->second.open;
  return false;
}

// ---- Host operations.

NetClientHandle FakeHost::DoRegisterNetClient(const NetClientRecord* record) {
  std::lock_guard lock(mutex_);
  if (record == nullptr) {
    MisuseLocked("RegisterNetClient without a record");
    LogLocked("RegisterNetClient(null) = null");
    return nullptr;
  }
  RegisteredNetClient copy{};
  std::memcpy(copy.bytes.data(), record, sizeof *record);
  copy.name = record->name != nullptr ? record->name : "(null)";
  copy.description = record->description != nullptr ? WideString(record->description) : WideString();
  copy.descriptionPointer = record->description;
  copy.flags = record->flags;
  // Recorded before the failure check, so NetClients() also lists registrations that were refused.
  netClients_.push_back(copy);
  if (failRegisterNetClient_ > 0) {
    --failRegisterNetClient_;
    LogLocked("RegisterNetClient(" + Quote(copy.name) + ", " + HexAddress(copy.flags) + ") = null");
    return nullptr;
  }
  std::string name;
  HostHandle handle = MakeHandleLocked(HandleKind::Client, &name);
  clients_[handle] = name;
  LogLocked("RegisterNetClient(" + Quote(copy.name) + ", " + HexAddress(copy.flags) + ") = " + name);
  return static_cast<NetClientHandle>(handle);
}

ConnectionHandle FakeHost::DoOpenConnection(NetClientHandle client, const ConnectionRequest* request) {
  ConnectionHandle result = nullptr;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (request == nullptr) {
      MisuseLocked("OpenConnection without a request");
      LogLocked("OpenConnection(" + HandleNameLocked(client) + ", null) = null");
      return nullptr;
    }
    OpenedConnection opened{};
    opened.client = HandleNameLocked(client);
    opened.host = request->host != nullptr ? request->host : "(null)";
    std::memcpy(opened.bytes.data(), request, sizeof *request);
    opened.request = *request;
    std::string entry = "OpenConnection(" + opened.client + ", " + Quote(opened.host) + ", " +
                        std::to_string(request->port) + ")";
    if (failOpens_ > 0) {
      --failOpens_;
      opened.result = "null";
    } else {
      std::string name;
      result = static_cast<ConnectionHandle>(MakeHandleLocked(HandleKind::Connection, &name));
      Connection connection;
      connection.name = name;
      // The greeting waits as pending output until a receive finds neither a scripted event nor a
      // peer to serve it.
      if (server_) connection.pendingOutput = server_->greeting;
      if (peer_ != nullptr) peer_->Opened(name, clock_);
      if (watcher_ != nullptr) watcher_->Opened(result);
      connections_[result] = std::move(connection);
      ++connectionsOpened_;
      opened.result = name;
    }
    LogLocked(entry + " = " + opened.result);
    connectionRequests_.push_back(std::move(opened));
    // Swapping with the empty local hook takes the stored one out, so it cannot run a second time.
    hook.swap(openHook_);
  }
  // Runs after the lock is released, so the hook may call the fake's locking methods. The
  // connection is already registered, but the caller does not have its handle yet.
  if (hook) hook();
  return result;
}

ReceiveBufferHandle FakeHost::DoCreateReceiveBuffer(ConnectionHandle connection, int size) {
  std::lock_guard lock(mutex_);
  std::string entry = "CreateReceiveBuffer(" + HandleNameLocked(connection) + ", " + std::to_string(size) + ")";
  auto found = connections_.find(connection);
  // Checked before the planned failures, so a misused call does not use one up.
  if (found == connections_.end() || !found->second.open) {
    MisuseLocked(entry + " on a connection that is not open");
    LogLocked(entry + " = null");
    return nullptr;
  }
  if (failReceiveBuffers_ > 0) {
    --failReceiveBuffers_;
    LogLocked(entry + " = null");
    return nullptr;
  }
  std::string name;
  HostHandle handle = MakeHandleLocked(HandleKind::ReceiveBuffer, &name);
  ReceiveBuffer buffer;
  buffer.name = name;
  buffer.connection = connection;
  buffers_[handle] = std::move(buffer);
  if (watcher_ != nullptr) watcher_->BufferMade(handle, connection);
  LogLocked(entry + " = " + name);
  return static_cast<ReceiveBufferHandle>(handle);
}

// Returns the number of new bytes, 0 if nothing came, or -1 on failure. The event comes from the
// first source that applies: an override, the script, the peer, then the server's pending output.
int FakeHost::DoReceiveMore(ReceiveBufferHandle handle, ReceiveState* state) {
  std::lock_guard lock(mutex_);
  // Counted before the checks, so misused calls also advance the numbering that FailReceive and
  // PauseAtReceive rely on.
  const int receive = ++receives_;
  LogLocked("ReceiveMore(" + HandleNameLocked(handle) + ", " +
            (state != nullptr ? std::to_string(state->timeout) : std::string("null")) + ")");
  auto found = buffers_.find(handle);
  if (found == buffers_.end() || !found->second.open) {
    MisuseLocked("ReceiveMore on " + HandleNameLocked(handle) + ", which is not an open receive buffer");
    return -1;
  }
  if (state == nullptr) {
    MisuseLocked("ReceiveMore without a state");
    return -1;
  }
  ReceiveBuffer& buffer = found->second;
  // Closing only clears a connection's flag and keeps its entry, so `at` finds it and the check
  // below can report the misuse.
  Connection& connection = connections_.at(buffer.connection);
  if (!connection.open) {
    MisuseLocked("ReceiveMore on " + buffer.name + " after its connection was closed");
    return -1;
  }

  // An override for this receive stands in for the scripted event, which stays queued.
  const std::chrono::milliseconds wait = std::chrono::seconds(std::max(state->timeout, 0));
  ReceiveEvent event{EventKind::Nothing, {}};
  bool fromPeer = false;
  if (auto override = receiveOverrides_.find(receive); override != receiveOverrides_.end()) {
    event.kind = override->second;
    receiveOverrides_.erase(override);
  } else if (!script_.empty() && script_.front().delay > wait) {
    // The bytes are on their way but do not come within this wait.
    script_.front().delay -= wait;
  } else if (!script_.empty() && wait.count() == 0 && connection.owed == 0 && !script_.front().unasked) {
    // Nothing was asked, so no reply is on its way yet.
  } else if (!script_.empty()) {
    event = std::move(script_.front());
    script_.pop_front();
  } else if (peer_ != nullptr) {
    Arrival arrival = peer_->Receive(connection.name, wait, clock_);
    event = ReceiveEvent{EventOf(arrival.kind), std::move(arrival.bytes), arrival.spent};
    fromPeer = true;
  } else if (server_) {
    event.kind = EventKind::Deliver;
    // Takes all pending output and leaves it empty. With nothing pending this is a delivery of
    // zero bytes, so the full wait is not charged as it is for Nothing.
    event.bytes.swap(connection.pendingOutput);
  }
  // A peer says itself how long its receive took, also when nothing came.
  const std::chrono::milliseconds spent =
      event.kind == EventKind::Nothing && !fromPeer ? wait : event.delay;
  clock_ += spent;
  waited_ += spent;
  // The program's own pause is no wait for the server.
  if (auto pause = receivePauses_.find(receive); pause != receivePauses_.end()) {
    clock_ += pause->second;
    receivePauses_.erase(pause);
  }
  ReceiveSeen seen;
  seen.waitSeconds = std::max(state->timeout, 0);
  seen.received = -1;
  // Returns before `state` or the buffer is touched, so the held bytes and the caller's `consumed`
  // remain as they were. The clock has already moved.
  if (event.kind == EventKind::Fail) {
    if (watcher_ != nullptr) watcher_->Received(handle, seen);
    return -1;
  }

  // A negative `consumed` drops nothing and one beyond the held bytes drops them all. With 10
  // held, 4 consumed and 5 new, 6 are kept, `available` becomes 11 and the call returns 5.
  const std::size_t dropped = state->consumed <= 0
                                  ? 0
                                  : std::min(buffer.held, static_cast<std::size_t>(state->consumed));
  const std::size_t kept = buffer.held - dropped;
  if (kept + event.bytes.size() > kMaxHeldBytes) {
    seen.full = true;
    if (watcher_ != nullptr) watcher_->Received(handle, seen);
    return -1;
  }
  // Reset so that the next receive does not drop the same count again.
  state->consumed = 0;

  // A fresh block every time, as a growing buffer may move: a pointer kept from an
  // earlier receive then points to freed memory, which the sanitizers report.
  auto bytes = std::make_unique<char[]>(kept + event.bytes.size() + 1);
  // Before the first receive the buffer has no block, so the copy is skipped when nothing is kept.
  if (kept > 0) std::memcpy(bytes.get(), buffer.bytes.get() + dropped, kept);
  if (!event.bytes.empty()) std::memcpy(bytes.get() + kept, event.bytes.data(), event.bytes.size());
  buffer.held = kept + event.bytes.size();
  bytes[buffer.held] = '\0';
  // Gets only the new bytes; the kept ones were already counted when they arrived.
  NoteRepliesEndedLocked(connection, event.bytes);
  // The old block is freed here, so this must come after the copy of the kept bytes.
  buffer.bytes = std::move(bytes);
  state->available = static_cast<std::int32_t>(buffer.held);
  state->data = buffer.bytes.get();
  if (watcher_ != nullptr) {
    seen.dropped = dropped;
    seen.received = static_cast<long>(event.bytes.size());
    seen.bytes = buffer.bytes.get();
    seen.held = buffer.held;
    watcher_->Received(handle, seen);
  }
  return static_cast<int>(event.bytes.size());
}

int FakeHost::DoSendText(ConnectionHandle handle, const char* bytes, int length, int flags) {
  std::lock_guard lock(mutex_);
  if (auto pause = sendPauses_.find(++sends_); pause != sendPauses_.end()) {
    clock_ += pause->second;
    sendPauses_.erase(pause);
  }
  const std::string name = HandleNameLocked(handle);
  if (bytes == nullptr || length < 0) {
    MisuseLocked("SendText on " + name + " without bytes");
    LogLocked("SendText(" + name + ", null)");
    return -1;
  }
  const std::string text(bytes, static_cast<std::size_t>(length));
  // The password line is kept out of the log; Sent() still has it for the tests.
  const bool secret = text.compare(0, 8, "password") == 0;
  LogLocked("SendText(" + name + ", " + (secret ? std::string("password <hidden>") : Quote(text)) + ", " +
            std::to_string(flags) + ")");
  auto found = connections_.find(handle);
  if (found == connections_.end() || !found->second.open) {
    MisuseLocked("SendText on " + name + ", which is not an open connection");
    return -1;
  }
  sent_.push_back(SentText{name, text, flags});
  // Each newline ends one command and so owes one reply: "status\ncurrentsong\n" adds two.
  if (found->second.open) found->second.owed += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  // A peer may take only the first bytes of a send, or fail it.
  const int reached = peer_ != nullptr ? peer_->Sending(found->second.name, text, clock_) : length;
  if (watcher_ != nullptr) watcher_->Sent(handle, text, reached < 0);
  if (reached < 0) return -1;
  if (server_ || peer_ != nullptr) {
    Connection& connection = found->second;
    // A line may be spread over several sends: "sta" is kept until "tus\n" completes it.
    connection.unfinishedLine += text.substr(0, static_cast<std::size_t>(reached));
    std::size_t end;
    while ((end = connection.unfinishedLine.find('\n')) != std::string::npos) {
      // The view points into `unfinishedLine`, so the line must be served before it is erased.
      ServeLineLocked(connection, std::string_view(connection.unfinishedLine).substr(0, end));
      connection.unfinishedLine.erase(0, end + 1);
    }
  }
  return reached;
}

// The greeting, a line "OK" and one beginning "ACK" each end a reply owed.
void FakeHost::NoteRepliesEndedLocked(Connection& connection, std::string_view bytes) {
  // Keeps an unfinished line between receives, so "O" followed by "K\n" still ends a reply.
  connection.receivedLine.append(bytes);
  std::size_t end;
  while ((end = connection.receivedLine.find('\n')) != std::string::npos) {
    std::string_view line = std::string_view(connection.receivedLine).substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first complete line counts as the greeting whatever it says. After that "OK" must be the
    // whole line, while "ACK" only has to begin it, as an error's details follow.
    if (!connection.greeted || line == "OK" || line.substr(0, 3) == "ACK") {
      connection.greeted = true;
      // Stops at zero, so replies nobody asked for do not offset commands sent later.
      if (connection.owed > 0) --connection.owed;
    }
    connection.receivedLine.erase(0, end + 1);
  }
}

int FakeHost::DoCloseNetHandle(HostHandle handle) {
  std::lock_guard lock(mutex_);
  const std::string name = HandleNameLocked(handle);
  LogLocked("CloseNetHandle(" + name + ")");
  if (auto buffer = buffers_.find(handle); buffer != buffers_.end()) {
    // A second close is recorded as misuse but still returns 0.
    if (!buffer->second.open) MisuseLocked("CloseNetHandle(" + name + ") closed it twice");
    if (watcher_ != nullptr && buffer->second.open) watcher_->Closed(handle);
    buffer->second.open = false;
    // Frees the block, so a data pointer kept from an earlier receive is no longer valid after the
    // close.
    buffer->second.bytes.reset();
    buffer->second.held = 0;
    return 0;
  }
  if (auto connection = connections_.find(handle); connection != connections_.end()) {
    if (!connection->second.open) MisuseLocked("CloseNetHandle(" + name + ") closed it twice");
    // Receive buffers must be closed before their connection. The loop only reports those still
    // open; they stay open, and a receive on them then fails.
    for (const auto& [bufferHandle, buffer] : buffers_) {
      if (buffer.connection == handle && buffer.open) {
        MisuseLocked("CloseNetHandle(" + name + ") while its receive buffer " + buffer.name + " is open");
      }
    }
    if (watcher_ != nullptr && connection->second.open) watcher_->Closed(handle);
    connection->second.open = false;
    return 0;
  }
  // Net client handles end up here as well, since only buffers and connections are looked up.
  MisuseLocked("CloseNetHandle(" + name + ") of no connection or receive buffer");
  return -1;
}

}  // namespace fakehost
