#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/talvane/net_counters.h"
#include "platform/talvane/socket.h"

namespace talvane {
namespace {

using Clock = std::chrono::steady_clock;

// Finishes a non-blocking connect within the time given. Closes the socket on failure.
bool AwaitConnect(int socket, const sockaddr* address, socklen_t length, Clock::time_point deadline) {
  if (connect(socket, address, length) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{socket, POLLOUT, 0};
    int count = poll(&ready, 1, static_cast<int>(left));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    int failure = 0;
    socklen_t size = sizeof failure;
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
  }
}

// From the connect's non-blocking mode to the blocking mode the receive waits rely on.
bool Settle(int socket, bool tcp, int timeoutSeconds) {
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) < 0) return false;
  if (tcp) {
    // Commands are single short lines, each waiting for its reply: never hold one back.
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return false;
  }
  timeval wait{timeoutSeconds, 0};
  return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0;
}

SocketId ConnectLocal(const char* path, Clock::time_point deadline, int timeoutSeconds) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return kNoSocket;
  std::strcpy(address.sun_path, path);
  int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket < 0) return kNoSocket;
  if (!AwaitConnect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address, deadline) ||
      !Settle(socket, false, timeoutSeconds)) {
    close(socket);
    return kNoSocket;
  }
  return socket;
}

}  // namespace

SocketId ConnectSocket(const char* host, std::uint16_t port, int timeoutSeconds) {
  if (host == nullptr || *host == '\0') return kNoSocket;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(timeoutSeconds);
  if (host[0] == '/') return ConnectLocal(host, deadline, timeoutSeconds);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host, service.c_str(), &hints, &addresses) != 0) return kNoSocket;
  int count = 0;
  for (addrinfo* each = addresses; each != nullptr; each = each->ai_next) ++count;

  SocketId connected = kNoSocket;
  int index = 0;
  for (addrinfo* each = addresses; each != nullptr && connected == kNoSocket; each = each->ai_next, ++index) {
    // Each address gets an equal share of the time left, so that one that never answers
    // cannot starve the others; one that refuses at once leaves its share to the rest.
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const Clock::time_point until = now + (deadline - now) / (count - index);
    int socket = ::socket(each->ai_family, each->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, each->ai_protocol);
    if (socket < 0) continue;
    if (AwaitConnect(socket, each->ai_addr, each->ai_addrlen, until) && Settle(socket, true, timeoutSeconds))
      connected = socket;
    else
      close(socket);
  }
  freeaddrinfo(addresses);
  return connected;
}

bool SetReceiveWait(SocketId socket, int seconds) {
  CountNetworkCall(NetworkCall::WaitChange);
  timeval wait{seconds, 0};
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

long ReceiveSome(SocketId socket, char* into, std::size_t room, bool wait) {
  for (;;) {
    CountNetworkCall(NetworkCall::Receive);
    ssize_t count = recv(static_cast<int>(socket), into, room, wait ? 0 : MSG_DONTWAIT);
    if (count >= 0) return static_cast<long>(count);
    // A signal restarts the wait in full; that only lengthens a wait that a signal cut.
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWaitRanOut : kReceiveFailed;
  }
}

bool SendAll(SocketId socket, const char* bytes, std::size_t length) {
  while (length > 0) {
    CountNetworkCall(NetworkCall::Send);
    ssize_t count = send(static_cast<int>(socket), bytes, length, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes += count;
    length -= static_cast<std::size_t>(count);
  }
  return true;
}

void CloseSocket(SocketId socket) {
  if (socket == kNoSocket) return;
  shutdown(static_cast<int>(socket), SHUT_RDWR);
  close(static_cast<int>(socket));
}

}  // namespace talvane
