// The stand-in tracker's notes of the wire (platform/lirvo/wire_notes.cpp, linked as it
// stands) told of the fake host's network calls as the runtime's network layer tells them
// of its sockets, through the same watch, so that the stand-in tracker linked beside them
// names each failed call from what the wire showed during it, in the words the program
// would print. The few runtime functions that the notes and the tracker call besides are
// defined here over the fake host's.
#pragma once

#include <map>
#include <string_view>

#include "tests/fakehost/fake_host.h"

namespace fuzzchecks {

class RuntimeNotes : public fakehost::WireWatcher {
 public:
  RuntimeNotes() = default;
  RuntimeNotes(const RuntimeNotes&) = delete;
  RuntimeNotes& operator=(const RuntimeNotes&) = delete;
  // Hands the notes back their states of the connections, closing those still open.
  ~RuntimeNotes() override;

  void Opened(HostHandle connection) override;
  void BufferMade(HostHandle buffer, HostHandle connection) override;
  void Received(HostHandle buffer, const fakehost::ReceiveSeen& seen) override;
  void Sent(HostHandle connection, std::string_view bytes, bool failed) override;
  void Closed(HostHandle handle) override;

 private:
  struct Watched {
    void* state = nullptr;
    bool closed = false;
  };
  // The notes' states of the fake's handles; a closed connection's stays until the end,
  // as a receive buffer's may still point to it.
  std::map<HostHandle, Watched> connections_;
  struct Buffer {
    void* state = nullptr;
    HostHandle connection = nullptr;
    std::size_t held = 0;  // as the last receive that did not fail left it
  };
  std::map<HostHandle, Buffer> buffers_;
};

}  // namespace fuzzchecks
