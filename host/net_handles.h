// Ownership of a connection and the receive buffer made on it, as the host hands them out.
#pragma once

#include <utility>

#include "host/services.h"

// Closes what it holds when it goes: the receive buffer first, since it belongs to its
// connection. Release() hands both over (to be installed) and holds nothing after.
class OpenedConnection {
 public:
  OpenedConnection() = default;
  OpenedConnection(ConnectionHandle connection, ReceiveBufferHandle buffer) : connection_(connection), buffer_(buffer) {}
  OpenedConnection(const OpenedConnection&) = delete;
  OpenedConnection& operator=(const OpenedConnection&) = delete;
  ~OpenedConnection() {
    if (buffer_ != nullptr) CloseNetHandle(buffer_);
    if (connection_ != nullptr) CloseNetHandle(connection_);
  }

  ConnectionHandle connection() const { return connection_; }
  ReceiveBufferHandle buffer() const { return buffer_; }
  // Both, or neither: a connection without its receive buffer is of no use to a poll.
  bool Whole() const { return connection_ != nullptr && buffer_ != nullptr; }

  std::pair<ConnectionHandle, ReceiveBufferHandle> Release() {
    return {std::exchange(connection_, nullptr), std::exchange(buffer_, nullptr)};
  }

 private:
  ConnectionHandle connection_ = nullptr;
  ReceiveBufferHandle buffer_ = nullptr;
};
