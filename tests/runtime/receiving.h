// A connection of the runtime's to a loopback peer that the test plays the server on, with
// one receive buffer: the fixture of the tests of the network layer and of what the
// stand-in tracker's notes make of its bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/services.h"
#include "tests/runtime/loopback_server.h"

namespace runtime_test {

inline NetClientHandle Client() {
  static NetClientHandle client = [] {
    NetClientRecord record{};
    record.name = "test";
    record.description = WIDE_TEXT("test connection");
    record.flags = 0x52;
    return RegisterNetClient(&record);
  }();
  return client;
}

inline ConnectionHandle Connect(const char* host, std::uint16_t port, std::uint32_t timeout = 5) {
  ConnectionRequest request{};
  request.host = host;
  request.port = port;
  request.flags = 4;
  request.timeout = timeout;
  return OpenConnection(Client(), &request);
}

class Receiving : public ::testing::Test {
 protected:
  void SetUp() override { Open(2048); }
  void TearDown() override {
    if (buffer_ != nullptr) CloseNetHandle(buffer_);
    if (connection_ != nullptr) CloseNetHandle(connection_);
  }
  void Open(int size) {
    connection_ = Connect("127.0.0.1", server_.port());
    ASSERT_NE(connection_, nullptr);
    server_.Accept();
    buffer_ = CreateReceiveBuffer(connection_, size);
    ASSERT_NE(buffer_, nullptr);
    state_.timeout = 5;
  }
  int Receive() { return ReceiveMore(buffer_, &state_); }
  std::string Held() const { return std::string(state_.data, static_cast<std::size_t>(state_.available)); }
  // A connection of its own whose greeting has come.
  void Greeted() {
    TearDown();
    Open(2048);
    server_.Write(kGreeting);
    ASSERT_GE(Receive(), 1);
  }
  // Receives until the bytes since the greeting are held.
  void ReceiveAfterGreeting(std::size_t count) {
    while (static_cast<std::size_t>(state_.available) < kGreeting.size() + count) ASSERT_GE(Receive(), 1);
  }

  static inline const std::string kGreeting = "OK MPD 0.23.5\n";

  Server server_;
  ConnectionHandle connection_ = nullptr;
  ReceiveBufferHandle buffer_ = nullptr;
  ReceiveState state_{};
};

}  // namespace runtime_test
