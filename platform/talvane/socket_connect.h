// What each platform's sockets give the connect loop that both share: the loop resolves
// the name and gives every address its share of the time; the platform opens a stream to
// one address and readies it.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/talvane/socket.h"

struct sockaddr;

namespace talvane {

using ConnectClock = std::chrono::steady_clock;

// Whatever the platform's sockets need before a name can be resolved; false if they
// cannot be used at all.
bool StartSockets();
// A stream connected to the address by `until`, made blocking with sends that wait at
// most timeoutSeconds (and, for tcp, sending without delay); kNoSocket on failure.
SocketId ConnectStream(int family, int type, int protocol, const sockaddr* address, std::size_t length,
                       ConnectClock::time_point until, int timeoutSeconds, bool tcp);

}  // namespace talvane
