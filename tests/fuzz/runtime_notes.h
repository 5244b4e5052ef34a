// The runtime's notes of the wire (platform/talvane/wire_notes.cpp, linked as it stands)
// kept from the fake host's network calls as the runtime's network layer keeps them from
// its sockets, so that the stand-in tracker linked beside them names each failed call
// from what the wire showed during it, in the words the program would print. The few
// runtime functions that the notes and the tracker call besides are defined here over
// the fake host's.
#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "platform/talvane/net_objects.h"
#include "tests/fakehost/fake_host.h"

namespace fuzzchecks {

class RuntimeNotes : public fakehost::WireWatcher {
 public:
  RuntimeNotes() = default;
  RuntimeNotes(const RuntimeNotes&) = delete;
  RuntimeNotes& operator=(const RuntimeNotes&) = delete;
  // Takes its connections out of the runtime's table of live handles.
  ~RuntimeNotes() override;

  void Opened(HostHandle connection) override;
  void BufferMade(HostHandle buffer, HostHandle connection) override;
  void Received(HostHandle buffer, const fakehost::ReceiveSeen& seen) override;
  void Sent(HostHandle connection, std::string_view bytes, bool failed) override;
  void Closed(HostHandle handle) override;

 private:
  // The runtime's objects for the fake's handles; a closed connection stays until the
  // end, as a receive buffer may still point to it.
  std::map<HostHandle, std::unique_ptr<talvane::Connection>> connections_;
  std::map<HostHandle, std::unique_ptr<talvane::ReceiveBuffer>> buffers_;
};

}  // namespace fuzzchecks
