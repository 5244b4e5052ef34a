// Winsock streams. Started once, on the first connection, never in a loader notification.
//
// A blocking recv with SO_RCVTIMEO is not a wait that every Windows honours: wine's never
// returns while the peer is silent, and a shut-down from another thread does not end it.
// So each stream is non-blocking with its readiness in an event (WSAEventSelect), beside
// an event of its own that a shut-down sets, and every wait is one wait on the two.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/talvane/net/net_counters.h"
#include "platform/talvane/net/socket_connect.h"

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

// What a SocketId stands for here: the socket and the two events its waits wait on.
// Made when the connect has succeeded, gone at CloseSocket; the network layer calls
// ShutDownSocket and CloseSocket under its handle table's lock, and CloseSocket only when
// no receive or send is at work on it.
struct Stream {
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT ready = WSA_INVALID_EVENT;  // data, room to send, or the peer's close
  WSAEVENT stop = WSA_INVALID_EVENT;   // set once by a shut-down, never reset
  std::atomic<bool> stopped{false};    // the same, for a look that costs no system call
  DWORD receiveWait = INFINITE;        // milliseconds, as a blocking socket's are
  DWORD sendWait = INFINITE;
};

Stream* StreamOf(SocketId socket) { return reinterpret_cast<Stream*>(socket); }

// The waits are DWORD milliseconds; 0 seconds means "no limit", as a zero timeval does on POSIX.
DWORD Milliseconds(int seconds) { return seconds <= 0 ? INFINITE : static_cast<DWORD>(seconds) * 1000; }

enum class Woken { Ready, Stopped, TimedOut };

// Waits up to milliseconds for the stream's readiness or its stop. A readiness is taken
// (its event reset) before this returns, so that the call that follows sees the stream as
// it is now; the network events re-arm at that call when it finds nothing.
Woken AwaitStream(Stream* stream, DWORD milliseconds) {
  const WSAEVENT events[2] = {stream->stop, stream->ready};
  const DWORD woken = WSAWaitForMultipleEvents(2, events, FALSE, milliseconds, FALSE);
  if (woken == WSA_WAIT_EVENT_0 + 1) {
    WSANETWORKEVENTS taken;
    WSAEnumNetworkEvents(stream->socket, stream->ready, &taken);
    return Woken::Ready;
  }
  return woken == WSA_WAIT_TIMEOUT ? Woken::TimedOut : Woken::Stopped;
}

// What is left of a wait of `total` milliseconds that began at `start` (GetTickCount64).
DWORD Left(DWORD total, ULONGLONG start) {
  if (total == INFINITE) return INFINITE;
  const ULONGLONG spent = GetTickCount64() - start;
  return spent >= total ? 0 : static_cast<DWORD>(total - spent);
}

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

// The connected socket as a stream whose waits are the events': it stays non-blocking.
// Null when the events cannot be made.
Stream* Settle(SOCKET socket, bool tcp, int timeoutSeconds) {
  if (tcp) {
    // Commands are single short lines, each waiting for its reply: never hold one back.
    BOOL on = TRUE;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
      return nullptr;
  }
  auto* stream = new Stream;
  stream->socket = socket;
  stream->ready = WSACreateEvent();
  // Manual reset: once set, every wait that follows ends at once.
  stream->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  stream->sendWait = Milliseconds(timeoutSeconds);
  if (stream->ready != WSA_INVALID_EVENT && stream->stop != nullptr &&
      WSAEventSelect(socket, stream->ready, FD_READ | FD_WRITE | FD_CLOSE) == 0)
    return stream;
  if (stream->ready != WSA_INVALID_EVENT) WSACloseEvent(stream->ready);
  if (stream->stop != nullptr) CloseHandle(stream->stop);
  delete stream;
  return nullptr;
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
    if (Stream* stream = Settle(socket, tcp, timeoutSeconds)) return reinterpret_cast<SocketId>(stream);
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

// No system call: the wait is the stream's own, which each receive then waits with.
bool SetReceiveWait(SocketId socket, int seconds) {
  CountNetworkCall(NetworkCall::WaitChange);
  StreamOf(socket)->receiveWait = Milliseconds(seconds);
  return true;
}

long ReceiveSome(SocketId socket, char* into, std::size_t room, bool wait) {
  Stream* stream = StreamOf(socket);
  const int length = static_cast<int>(room < 0x7FFFFFFF ? room : 0x7FFFFFFF);
  const ULONGLONG start = wait ? GetTickCount64() : 0;
  for (;;) {
    // A shut-down ends the stream for this side, whatever has arrived since.
    if (stream->stopped.load()) return kReceiveFailed;
    CountNetworkCall(NetworkCall::Receive);
    const int count = recv(stream->socket, into, length, 0);
    if (count >= 0) return count;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return kReceiveFailed;
    if (!wait) return kWaitRanOut;
    // A readiness that brings nothing (one left over from before) waits again, for what
    // is left of the wait.
    switch (AwaitStream(stream, Left(stream->receiveWait, start))) {
      case Woken::Ready: break;
      case Woken::Stopped: return kReceiveFailed;
      case Woken::TimedOut: return kWaitRanOut;
    }
  }
}

bool SendAll(SocketId socket, const char* bytes, std::size_t length) {
  // Windows raises no signal for a peer that has gone; the send fails instead.
  Stream* stream = StreamOf(socket);
  ULONGLONG start = 0;
  while (length > 0) {
    if (stream->stopped.load()) return false;
    CountNetworkCall(NetworkCall::Send);
    const int chunk = static_cast<int>(length < 0x7FFFFFFF ? length : 0x7FFFFFFF);
    const int count = send(stream->socket, bytes, chunk, 0);
    if (count > 0) {
      bytes += count;
      length -= static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
    // The socket's buffer is full: wait for room, within the send's time-out in all.
    if (start == 0) start = GetTickCount64();
    if (AwaitStream(stream, Left(stream->sendWait, start)) != Woken::Ready) return false;
  }
  return true;
}

void CloseSocket(SocketId socket) {
  if (socket == kNoSocket) return;
  Stream* stream = StreamOf(socket);
  shutdown(stream->socket, SD_BOTH);
  closesocket(stream->socket);
  WSACloseEvent(stream->ready);
  CloseHandle(stream->stop);
  delete stream;
}

void ShutDownSocket(SocketId socket) {
  if (socket == kNoSocket) return;
  Stream* stream = StreamOf(socket);
  stream->stopped.store(true);
  shutdown(stream->socket, SD_BOTH);
  // A wait in progress on the stream ends now, and every later one at once.
  SetEvent(stream->stop);
}

}  // namespace talvane
