#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/talvane/net_counters.h"
#include "platform/talvane/socket_connect.h"

namespace talvane {
namespace {

using Clock = ConnectClock;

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

// The runtime never cancels a thread, so the cancellation bookkeeping that the C
// library's recv and send do around each call (about as much work as the call's own
// wrapper) is dead weight on the path every poll takes four times; the system calls
// are the same ones. Each answers its result, or a negated error number.
#if defined(__linux__) && defined(__x86_64__)
// Made with the kernel's own calling convention, which clobbers only rcx and r11: a call
// into the C library would make the caller save every value it needs afterwards, and
// go through errno, on each of the four.
long CallWithFourArguments(long number, long first, long second, long third, long fourth) {
  register long fifth asm("r8") = 0;  // no peer address to fill or to send to
  register long sixth asm("r9") = 0;
  register long fourthArgument asm("r10") = fourth;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(first), "S"(second), "d"(third), "r"(fourthArgument), "r"(fifth), "r"(sixth)
               : "rcx", "r11", "memory");
  return result;
}
#else
long CallWithFourArguments(long number, long first, long second, long third, long fourth) {
  const long result = syscall(number, first, second, third, fourth, 0L, 0L);
  return result >= 0 ? result : -errno;
}
#endif

long ReceiveCall(int socket, char* into, std::size_t room, int flags) {
  return CallWithFourArguments(SYS_recvfrom, socket, reinterpret_cast<long>(into), static_cast<long>(room), flags);
}

long SendCall(int socket, const char* bytes, std::size_t length, int flags) {
  return CallWithFourArguments(SYS_sendto, socket, reinterpret_cast<long>(bytes), static_cast<long>(length), flags);
}

}  // namespace

bool StartSockets() { return true; }

SocketId ConnectStream(int family, int type, int protocol, const sockaddr* address, std::size_t length,
                       ConnectClock::time_point until, int timeoutSeconds, bool tcp) {
  const int socket = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (socket < 0) return kNoSocket;
  if (AwaitConnect(socket, address, static_cast<socklen_t>(length), until) && Settle(socket, tcp, timeoutSeconds))
    return socket;
  close(socket);
  return kNoSocket;
}

bool SetReceiveWait(SocketId socket, int seconds) {
  CountNetworkCall(NetworkCall::WaitChange);
  timeval wait{seconds, 0};
  return setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

long ReceiveSome(SocketId socket, char* into, std::size_t room, bool wait) {
  for (;;) {
    CountNetworkCall(NetworkCall::Receive);
    const long count = ReceiveCall(static_cast<int>(socket), into, room, wait ? 0 : MSG_DONTWAIT);
    if (count >= 0) return count;
    // A signal restarts the wait in full; that only lengthens a wait that a signal cut.
    if (count == -EINTR) continue;
    return count == -EAGAIN || count == -EWOULDBLOCK ? kWaitRanOut : kReceiveFailed;
  }
}

namespace {

// After a send that took only part of the bytes, or none: a signal, a full socket
// buffer, a failure. Out of line, so that the common case, one call that takes them all,
// needs no loop around it.
[[gnu::noinline]] bool SendRestOrFail(SocketId socket, const char* bytes, std::size_t length, long count) {
  for (;;) {
    if (count > 0) {
      bytes += count;
      length -= static_cast<std::size_t>(count);
      if (length == 0) return true;
    } else if (count != -EINTR) {
      return false;
    }
    CountNetworkCall(NetworkCall::Send);
    count = SendCall(static_cast<int>(socket), bytes, length, MSG_NOSIGNAL);
  }
}

}  // namespace

bool SendAll(SocketId socket, const char* bytes, std::size_t length) {
  if (length == 0) return true;
  CountNetworkCall(NetworkCall::Send);
  const long count = SendCall(static_cast<int>(socket), bytes, length, MSG_NOSIGNAL);
  if (count == static_cast<long>(length)) [[likely]] return true;
  return SendRestOrFail(socket, bytes, length, count);
}

void CloseSocket(SocketId socket) {
  if (socket == kNoSocket) return;
  shutdown(static_cast<int>(socket), SHUT_RDWR);
  close(static_cast<int>(socket));
}

}  // namespace talvane
