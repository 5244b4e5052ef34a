// A stand-in MPD server on a loopback address for the Windows tests: it greets each
// connection, answers OK to every line and keeps the lines it got. Enough to see where
// the plug-in connects and what it sends first.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace windows_test {

class ListeningServer {
 public:
  // Listens on address (a loopback address) at a port the system picks.
  explicit ListeningServer(const char* address) {
    WSADATA data{};
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    inet_pton(AF_INET, address, &where.sin_addr);
    int size = sizeof where;
    if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size) != 0)
      return;
    port_ = ntohs(where.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~ListeningServer() {
    closesocket(listener_);  // ends the pending accept
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (SOCKET client : clients_) shutdown(client, SD_BOTH);  // ends pending receives
    }
    for (auto& server : servers_) server.join();
    for (SOCKET client : clients_) closesocket(client);
    if (started_) WSACleanup();
  }
  ListeningServer(const ListeningServer&) = delete;
  ListeningServer& operator=(const ListeningServer&) = delete;

  // 0 when it could not listen.
  unsigned short port() const { return port_; }

  // The lines received so far on every connection, in the order they came, without
  // their line feeds.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 private:
  // Every connection is served: a client may open a second one while the first is still
  // being set up, and keep either.
  void Accept() {
    for (;;) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::lock_guard<std::mutex> hold(lock_);
      clients_.push_back(client);
      servers_.emplace_back([this, client] { Serve(client); });
    }
  }

  void Serve(SOCKET client) {
    const std::string greeting = "OK MPD 0.23.5\n";
    send(client, greeting.data(), static_cast<int>(greeting.size()), 0);
    std::string pending;
    char chunk[512];
    for (int count; (count = recv(client, chunk, sizeof chunk, 0)) > 0;) {
      pending.append(chunk, static_cast<std::size_t>(count));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        {
          std::lock_guard<std::mutex> hold(lock_);
          lines_.push_back(pending.substr(0, end));
        }
        send(client, "OK\n", 3, 0);
      }
    }
  }

  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<SOCKET> clients_;
  std::list<std::thread> servers_;
  std::vector<std::string> lines_;
};

}  // namespace windows_test
