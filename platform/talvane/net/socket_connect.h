// What each platform's sockets give the connect loop that both share: the loop resolves
// the name and gives every address its share of the time; the platform opens a stream to
// one address, readies it, and says why it could not.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/talvane/net/socket.h"

struct sockaddr;

namespace talvane {

using ConnectClock = std::chrono::steady_clock;

// How often a connect that waits looks whether connects were stopped meanwhile.
inline constexpr auto kConnectStopSlice = std::chrono::milliseconds(50);

// Whatever the platform's sockets need before a name can be resolved; false if they
// cannot be used at all.
bool StartSockets();
// A stream connected to the address by `until`, readied for the receive waits, with
// sends that wait at most timeoutSeconds (and, for tcp, sending without delay);
// kNoSocket on failure, with *error saying why.
SocketId ConnectStream(int family, int type, int protocol, const sockaddr* address, std::size_t length,
                       ConnectClock::time_point until, int timeoutSeconds, bool tcp, ConnectError* error);
// Why a connect to the Unix-domain socket at path was refused: nothing there, something
// that is no socket, or a socket nobody listens on.
ConnectFailure LocalRefusal(const char* path);
// The resolver's text for what getaddrinfo answered.
std::string ResolverWords(int code);

}  // namespace talvane
