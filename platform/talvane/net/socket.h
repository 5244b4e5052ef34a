// Stream sockets, behind the few operations the network layer needs. Each operation is
// one system call on the hot path (receive, send), so that a poll costs exactly what
// its exchanges need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/talvane/runtime.h"

namespace talvane {

using SocketId = std::intptr_t;
inline constexpr SocketId kNoSocket = -1;

// Results of ReceiveSome besides a byte count.
inline constexpr long kEndOfStream = 0;
inline constexpr long kReceiveFailed = -1;
inline constexpr long kWaitRanOut = -2;

// Why a connect failed: the last address tried decides.
struct ConnectError {
  ConnectFailure failure = ConnectFailure::None;
  std::string words;  // the resolver's or the system's text, where it gave one
};

// Connects within timeoutSeconds in all, trying each address the name resolves to; a
// host that begins with '/' is the path of a Unix-domain socket. Sends wait at most
// timeoutSeconds, TCP sockets send without delay.
// kNoSocket on failure, with *error saying why.
SocketId ConnectSocket(const char* host, std::uint16_t port, int timeoutSeconds, ConnectError* error);
// From now on connects in progress end and new ones fail at once, until resumed.
void StopConnects(bool stopped);
bool ConnectsStopped();
// How long a ReceiveSome that waits waits for its first byte.
bool SetReceiveWait(SocketId socket, int seconds);
// One receive into `room` bytes: waits (up to the receive wait) or, if !wait, takes only
// what has already arrived. A byte count, kEndOfStream, kReceiveFailed or kWaitRanOut.
long ReceiveSome(SocketId socket, char* into, std::size_t room, bool wait);
// Sends every byte or fails; never raises a signal for a peer that has gone.
bool SendAll(SocketId socket, const char* bytes, std::size_t length);
// Also wakes a receive blocked on the socket in another thread.
void CloseSocket(SocketId socket);
// Ends every exchange on the socket, in both directions, and wakes a receive or send
// blocked on it in another thread; the socket itself stays its owner's to close.
void ShutDownSocket(SocketId socket);

}  // namespace talvane
