#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/talvane/net/net_counters.h"
#include "platform/talvane/net/socket_connect.h"

namespace talvane {
namespace {

using Clock = ConnectClock;

ConnectError ErrorFrom(int code) {
  switch (code) {
    case ECONNREFUSED: return {ConnectFailure::Refused, {}};
    case ENOENT:
    case ENOTDIR: return {ConnectFailure::NoSuchPath, {}};
    case ETIMEDOUT: return {ConnectFailure::NoAnswer, {}};
    default: return {ConnectFailure::Other, std::strerror(code)};
  }
}

// Finishes a non-blocking connect within the time given, looking in short slices
// whether connects were stopped meanwhile.
bool AwaitConnect(int socket, const sockaddr* address, socklen_t length, Clock::time_point deadline,
                  ConnectError* error) {
  if (connect(socket, address, length) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
    *error = ErrorFrom(errno);
    return false;
  }
  for (;;) {
    if (ConnectsStopped()) {
      *error = {ConnectFailure::ShutDown, {}};
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      *error = {ConnectFailure::NoAnswer, {}};
      return false;
    }
    pollfd ready{socket, POLLOUT, 0};
    const int count = poll(&ready, 1, static_cast<int>(std::min(left, kConnectStopSlice).count()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      *error = ErrorFrom(errno);
      return false;
    }
    if (count == 0) continue;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
    if (failure == 0) return true;
    *error = ErrorFrom(failure);
    return false;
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

}  // namespace

bool StartSockets() { return true; }

SocketId ConnectStream(int family, int type, int protocol, const sockaddr* address, std::size_t length,
                       ConnectClock::time_point until, int timeoutSeconds, bool tcp, ConnectError* error) {
  const int socket = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (socket < 0) {
    *error = ErrorFrom(errno);
    return kNoSocket;
  }
  if (AwaitConnect(socket, address, static_cast<socklen_t>(length), until, error)) {
    if (Settle(socket, tcp, timeoutSeconds)) return socket;
    *error = ErrorFrom(errno);
  }
  close(socket);
  return kNoSocket;
}

ConnectFailure LocalRefusal(const char* path) {
  // Linux refuses a connect to a path that is no socket just as one to a socket that
  // nobody listens on; only the path itself tells them apart.
  struct stat status;
  if (stat(path, &status) != 0) return ConnectFailure::NoSuchPath;
  return S_ISSOCK(status.st_mode) ? ConnectFailure::Refused : ConnectFailure::NotASocket;
}

std::string ResolverWords(int code) { return code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code); }

bool SetReceiveWait(SocketId socket, int seconds) {
  CountNetworkCall(NetworkCall::WaitChange);
  timeval wait{seconds, 0};
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

long ReceiveSome(SocketId socket, char* into, std::size_t room, bool wait) {
  for (;;) {
    CountNetworkCall(NetworkCall::Receive);
    const ssize_t count = recv(static_cast<int>(socket), into, room, wait ? 0 : MSG_DONTWAIT);
    if (count >= 0) return static_cast<long>(count);
    // A signal restarts the wait in full; that only lengthens a wait that a signal cut.
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWaitRanOut : kReceiveFailed;
  }
}

// A command fits the socket buffer, so one call nearly always takes every byte; the loop
// is for a send that a signal or a full buffer cut short.
bool SendAll(SocketId socket, const char* bytes, std::size_t length) {
  while (length > 0) {
    CountNetworkCall(NetworkCall::Send);
    const ssize_t count = send(static_cast<int>(socket), bytes, length, MSG_NOSIGNAL);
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

void ShutDownSocket(SocketId socket) {
  if (socket != kNoSocket) shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace talvane
