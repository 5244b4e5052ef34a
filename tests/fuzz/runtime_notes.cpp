#include "tests/fuzz/runtime_notes.h"

#include <string>

#include "platform/lirvo/wire_notes.h"
#include "platform/talvane/runtime.h"
#include "tests/fuzz/model_server.h"

namespace talvane {

// The runtime's own definitions live beside its sockets and its allocator, which the
// fake host stands in for here.
std::size_t CutAtCharacter(const char* text, std::size_t length, std::size_t limit) {
  return model::CutUtf8(std::string_view(text, length), limit).size();
}

std::string Utf16ToUtf8(const std::u16string& text) { return fakehost::ToNarrow(text); }

// The fake host answers the player service itself, and the fuzzer hands the registration
// it recorded to the tracker.
void ProvideService(const char*, ServiceFunction) {}

// The fake host's calls are told to the notes' watch by RuntimeNotes below.
void WatchConnections(const ConnectionWatch*) {}

// The fake host's opens say nothing of why they failed: no attempt has ended, as far as
// the tracker can be told.
ConnectOutcome LastConnectOutcome() { return {}; }

}  // namespace talvane

namespace fuzzchecks {
namespace {

const talvane::ConnectionWatch& Watch() { return lirvo::WireWatch(); }

}  // namespace

RuntimeNotes::~RuntimeNotes() {
  for (const auto& [handle, buffer] : buffers_) Watch().released(buffer.state);
  for (const auto& [handle, connection] : connections_) {
    if (!connection.closed) Watch().closed(connection.state);
    Watch().released(connection.state);
  }
}

void RuntimeNotes::Opened(HostHandle handle) { connections_[handle] = {Watch().opened(), false}; }

void RuntimeNotes::BufferMade(HostHandle handle, HostHandle connection) {
  buffers_[handle] = {Watch().bufferMade(connections_.at(connection).state), connection, 0};
}

// What the runtime's ReceiveMore tells after its socket's outcome.
void RuntimeNotes::Received(HostHandle handle, const fakehost::ReceiveSeen& seen) {
  Buffer& buffer = buffers_.at(handle);
  void* connection = connections_.at(buffer.connection).state;
  if (seen.dropped > 0) Watch().consumed(buffer.state, seen.dropped, buffer.held);
  // A buffer that cannot grow never reaches its socket.
  if (!seen.full) Watch().used(connection);
  if (seen.received < 0) {
    Watch().ended(connection, seen.full ? talvane::ConnectionEnd::TooLarge : talvane::ConnectionEnd::Cut);
    return;
  }
  buffer.held = seen.held;
  if (seen.received > 0) {
    Watch().received(connection, buffer.state, seen.bytes, seen.held, static_cast<std::size_t>(seen.received));
  } else if (seen.waitSeconds > 0) {
    Watch().ended(connection, talvane::ConnectionEnd::WaitRanOut);
  }
}

// What the runtime's SendText tells: the bytes given, and whether the send then failed.
void RuntimeNotes::Sent(HostHandle handle, std::string_view bytes, bool failed) {
  void* connection = connections_.at(handle).state;
  Watch().used(connection);
  Watch().sending(connection, bytes.data(), bytes.size());
  if (failed) Watch().ended(connection, talvane::ConnectionEnd::Cut);
}

void RuntimeNotes::Closed(HostHandle handle) {
  if (auto buffer = buffers_.find(handle); buffer != buffers_.end()) {
    Watch().released(buffer->second.state);
    buffers_.erase(buffer);
    return;
  }
  auto found = connections_.find(handle);
  if (found == connections_.end() || found->second.closed) return;
  found->second.closed = true;
  Watch().closed(found->second.state);
}

}  // namespace fuzzchecks
