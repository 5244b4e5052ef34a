#include "tests/fuzz/runtime_notes.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/talvane/host_tables.h"
#include "platform/talvane/runtime.h"
#include "platform/talvane/wire_notes.h"
#include "tests/fuzz/model_server.h"

namespace talvane {

// The runtime's own definitions live beside its sockets and its allocator, which the
// fake host stands in for here.
HandleTable& Handles() { return NeverDestroyed<HandleTable>(); }

std::size_t CutAtCharacter(const char* text, std::size_t length, std::size_t limit) {
  return model::CutUtf8(std::string_view(text, length), limit).size();
}

std::string Utf16ToUtf8(const std::u16string& text) { return fakehost::ToNarrow(text); }

// The fake host answers the player service itself, and the fuzzer hands the registration
// it recorded to the tracker.
void ProvideService(const char*, ServiceFunction) {}

}  // namespace talvane

namespace fuzzchecks {

RuntimeNotes::~RuntimeNotes() {
  talvane::HandleTable& handles = talvane::Handles();
  std::lock_guard hold(handles.lock);
  for (const auto& [handle, connection] : connections_) handles.live.erase(connection.get());
}

void RuntimeNotes::Opened(HostHandle handle) {
  auto connection = std::make_unique<talvane::Connection>();
  connection->tag = talvane::kConnectionTag;
  {
    talvane::HandleTable& handles = talvane::Handles();
    std::lock_guard hold(handles.lock);
    handles.live.insert(connection.get());
  }
  connections_[handle] = std::move(connection);
}

void RuntimeNotes::BufferMade(HostHandle handle, HostHandle connection) {
  auto buffer = std::make_unique<talvane::ReceiveBuffer>();
  buffer->tag = talvane::kBufferTag;
  buffer->connection = connections_.at(connection).get();
  ++buffer->connection->buffers;
  buffers_[handle] = std::move(buffer);
}

// What the runtime's ReceiveMore notes after its socket's outcome.
void RuntimeNotes::Received(HostHandle handle, const fakehost::ReceiveSeen& seen) {
  talvane::ReceiveBuffer* buffer = buffers_.at(handle).get();
  talvane::Connection* connection = buffer->connection;
  if (seen.dropped > 0) {
    if (seen.dropped > buffer->judged && buffer->judged < buffer->held) buffer->lineStartDropped = true;
    buffer->judged -= std::min(seen.dropped, buffer->judged);
    buffer->searched -= std::min(seen.dropped, buffer->searched);
  }
  // A buffer that cannot grow never reaches its socket.
  if (!seen.full) talvane::Used(connection);
  if (seen.received < 0) {
    talvane::Note(seen.full ? talvane::WireEvent::TooLarge : talvane::WireEvent::Cut);
    return;
  }
  buffer->bytes = const_cast<char*>(seen.bytes);
  buffer->held = seen.held;
  buffer->capacity = seen.held;
  if (seen.received > 0) {
    talvane::JudgeNewBytes(buffer, static_cast<std::size_t>(seen.received));
  } else if (seen.waitSeconds > 0 && !connection->replyBegun) {
    talvane::Note(talvane::WireEvent::NoAnswer);
  }
}

// What the runtime's SendText notes: every line given is a request whose reply is owed,
// whether or not the bytes then go out.
void RuntimeNotes::Sent(HostHandle handle, std::string_view bytes, bool failed) {
  talvane::Connection* connection = connections_.at(handle).get();
  talvane::Used(connection);
  int lines = 0;
  for (std::size_t begin = 0, feed; (feed = bytes.find('\n', begin)) != std::string_view::npos; begin = feed + 1) {
    talvane::Requested(connection, bytes.data() + begin, feed - begin);
    ++lines;
  }
  connection->owed.fetch_add(lines, std::memory_order_relaxed);
  if (failed) talvane::Note(talvane::WireEvent::Cut);
}

void RuntimeNotes::Closed(HostHandle handle) {
  if (auto buffer = buffers_.find(handle); buffer != buffers_.end()) {
    --buffer->second->connection->buffers;
    buffers_.erase(buffer);
    return;
  }
  auto found = connections_.find(handle);
  if (found == connections_.end()) return;
  talvane::Connection* connection = found->second.get();
  if (connection->lastUse.load(std::memory_order_relaxed) != 0 && talvane::Unfinished(connection)) {
    talvane::Note(talvane::WireEvent::Unfinished);
  }
  connection->closed = true;
  talvane::HandleTable& handles = talvane::Handles();
  std::lock_guard hold(handles.lock);
  handles.live.erase(connection);
}

}  // namespace fuzzchecks
