// Winsock streams. Started once, on the first connection, never in a loader notification.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/talvane/net_counters.h"
#include "platform/talvane/socket_connect.h"

namespace talvane {
namespace {

using Clock = ConnectClock;

bool StartWinsock() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data{};
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

SOCKET Native(SocketId socket) { return static_cast<SOCKET>(socket); }

// Winsock's waits are DWORD milliseconds; 0 means "no limit", as a zero timeval does on POSIX.
DWORD Milliseconds(int seconds) { return seconds <= 0 ? 0 : static_cast<DWORD>(seconds) * 1000; }

ConnectError ErrorFrom(int code) {
  switch (code) {
    case WSAECONNREFUSED: return {ConnectFailure::Refused, {}};
    case WSAETIMEDOUT: return {ConnectFailure::NoAnswer, {}};
    default: return {ConnectFailure::Other, "Winsock error " + std::to_string(code)};
  }
}

// Finishes a non-blocking connect within the time given, looking in short slices
// whether connects were stopped meanwhile.
bool AwaitConnect(SOCKET socket, const sockaddr* address, int length, Clock::time_point deadline,
                  ConnectError* error) {
  if (connect(socket, address, length) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) {
    *error = ErrorFrom(WSAGetLastError());
    return false;
  }
  for (;;) {
    if (ConnectsStopped()) {
      *error = {ConnectFailure::ShutDown, {}};
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      *error = {ConnectFailure::NoAnswer, {}};
      return false;
    }
    const auto slice = std::min<std::chrono::microseconds>(left, kConnectStopSlice).count();
    // A refused connect shows in the exception set on Windows, not as a writable socket.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval wait{static_cast<long>(slice / 1000000), static_cast<long>(slice % 1000000)};
    const int ready = select(0, nullptr, &writable, &failed, &wait);
    if (ready < 0) {
      *error = ErrorFrom(WSAGetLastError());
      return false;
    }
    if (ready == 0) continue;
    int failure = 0;
    int size = sizeof failure;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &size) != 0)
      failure = WSAGetLastError();
    if (failure == 0 && !FD_ISSET(socket, &failed)) return true;
    *error = ErrorFrom(failure != 0 ? failure : WSAECONNREFUSED);
    return false;
  }
}

// From the connect's non-blocking mode to the blocking mode the receive waits rely on.
bool Settle(SOCKET socket, bool tcp, int timeoutSeconds) {
  u_long blocking = 0;
  if (ioctlsocket(socket, FIONBIO, &blocking) != 0) return false;
  if (tcp) {
    // Commands are single short lines, each waiting for its reply: never hold one back.
    BOOL on = TRUE;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
      return false;
  }
  const DWORD wait = Milliseconds(timeoutSeconds);
  return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait) == 0;
}

SOCKET OpenNonBlocking(int family, int type, int protocol) {
  // Not inherited by programs this process starts.
  SOCKET socket = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return socket;
  u_long nonBlocking = 1;
  if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
    closesocket(socket);
    return INVALID_SOCKET;
  }
  return socket;
}

}  // namespace

bool StartSockets() { return StartWinsock(); }

SocketId ConnectStream(int family, int type, int protocol, const sockaddr* address, std::size_t length,
                       ConnectClock::time_point until, int timeoutSeconds, bool tcp, ConnectError* error) {
  SOCKET socket = OpenNonBlocking(family, type, protocol);
  if (socket == INVALID_SOCKET) {
    *error = ErrorFrom(WSAGetLastError());
    return kNoSocket;
  }
  if (AwaitConnect(socket, address, static_cast<int>(length), until, error)) {
    if (Settle(socket, tcp, timeoutSeconds)) return static_cast<SocketId>(socket);
    *error = ErrorFrom(WSAGetLastError());
  }
  closesocket(socket);
  return kNoSocket;
}

ConnectFailure LocalRefusal(const char* path) {
  // A Unix-domain socket on Windows is a file with a reparse point of its own.
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return ConnectFailure::NoSuchPath;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ConnectFailure::Refused : ConnectFailure::NotASocket;
}

std::string ResolverWords(int code) { return gai_strerrorA(code); }

bool SetReceiveWait(SocketId socket, int seconds) {
  CountNetworkCall(NetworkCall::WaitChange);
  const DWORD wait = Milliseconds(seconds);
  return setsockopt(Native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait) ==
         0;
}

long ReceiveSome(SocketId socket, char* into, std::size_t room, bool wait) {
  const int length = static_cast<int>(room < 0x7FFFFFFF ? room : 0x7FFFFFFF);
  if (!wait) {
    // Winsock has no per-call "do not wait": look first, then take what is there (or
    // learn that the peer has closed).
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(socket), &readable);
    timeval now{0, 0};
    const int ready = select(0, &readable, nullptr, nullptr, &now);
    if (ready < 0) return kReceiveFailed;
    if (ready == 0) return kWaitRanOut;
  }
  CountNetworkCall(NetworkCall::Receive);
  const int count = recv(Native(socket), into, length, 0);
  if (count >= 0) return count;
  return WSAGetLastError() == WSAETIMEDOUT ? kWaitRanOut : kReceiveFailed;
}

bool SendAll(SocketId socket, const char* bytes, std::size_t length) {
  // Windows raises no signal for a peer that has gone; the send fails instead.
  while (length > 0) {
    CountNetworkCall(NetworkCall::Send);
    const int chunk = static_cast<int>(length < 0x7FFFFFFF ? length : 0x7FFFFFFF);
    const int count = send(Native(socket), bytes, chunk, 0);
    if (count <= 0) return false;
    bytes += count;
    length -= static_cast<std::size_t>(count);
  }
  return true;
}

void CloseSocket(SocketId socket) {
  if (socket == kNoSocket) return;
  shutdown(Native(socket), SD_BOTH);
  closesocket(Native(socket));
}

void ShutDownSocket(SocketId socket) {
  if (socket == kNoSocket) return;
  shutdown(Native(socket), SD_BOTH);
  // A shutdown does not end a blocking receive that is already waiting on Windows;
  // cancelling the socket's pending operations does.
  CancelIoEx(reinterpret_cast<HANDLE>(Native(socket)), nullptr);
}

}  // namespace talvane
