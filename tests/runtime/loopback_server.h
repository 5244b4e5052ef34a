// The server's side of a runtime test's connection: a listener on a free loopback port,
// and the one peer it accepted, which the test plays the server on.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace runtime_test {

// A socket that listens on a free loopback port, which *port is set to; -1 (and port 0)
// when none could be made. Not inherited by the programs a test starts.
inline int ListenOnLoopback(int backlog, std::uint16_t* port) {
  *port = 0;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, backlog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

class Server {
 public:
  Server() { listener_ = ListenOnLoopback(4, &port_); }
  ~Server() {
    if (peer_ >= 0) close(peer_);
    close(listener_);
  }
  std::uint16_t port() const { return port_; }
  void Accept() {
    if (peer_ >= 0) close(peer_);
    peer_ = accept(listener_, nullptr, nullptr);
  }
  void Write(const std::string& bytes) const {
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  std::string Read(std::size_t count) const {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      ssize_t n = recv(peer_, bytes.data() + got, count - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
  void Hangup() {
    close(peer_);
    peer_ = -1;
  }
  int peer() const { return peer_; }

 private:
  int listener_ = -1, peer_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace runtime_test
