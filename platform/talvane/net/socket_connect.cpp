// The connect loop over every address a name resolves to, the same on each platform.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/talvane/net/socket_connect.h"

namespace talvane {
namespace {

std::atomic<bool> connectsStopped{false};

// A path, or "@name" for a Linux abstract socket, whose address is the name after a NUL
// byte and is as long as the name: no file stands for it, and no NUL ends it.
SocketId ConnectLocal(const char* path, ConnectClock::time_point deadline, int timeoutSeconds,
                      ConnectError* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = path[0] == '@';
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) {
    *error = {ConnectFailure::Other, std::strerror(ENAMETOOLONG)};
    return kNoSocket;
  }
  std::memcpy(address.sun_path, path, length);
  std::size_t size = sizeof address;
  if (abstract) {
    address.sun_path[0] = '\0';
    size = offsetof(sockaddr_un, sun_path) + length;
  }
  const SocketId socket = ConnectStream(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&address),
                                        size, deadline, timeoutSeconds, false, error);
  // The path tells more than the error: a missing path and a file that is no socket are
  // refused alike on some systems, and with an error of their own on others. An abstract
  // name that nobody listens on is refused, as a port is.
  if (socket == kNoSocket && !abstract && error->failure != ConnectFailure::NoAnswer &&
      error->failure != ConnectFailure::ShutDown) {
    const ConnectFailure atPath = LocalRefusal(path);
    if (atPath != ConnectFailure::Refused) *error = {atPath, {}};
  }
  return socket;
}

}  // namespace

void StopConnects(bool stopped) { connectsStopped.store(stopped); }

bool ConnectsStopped() { return connectsStopped.load(std::memory_order_relaxed); }

SocketId ConnectSocket(const char* host, std::uint16_t port, int timeoutSeconds, ConnectError* error) {
  *error = {};
  // Never handed to a resolver, some of which take an empty name for this machine.
  if (host == nullptr || *host == '\0') {
    *error = {ConnectFailure::Other, "the server is empty"};
    return kNoSocket;
  }
  if (!StartSockets()) {
    *error = {ConnectFailure::Other, "the host's sockets cannot be used"};
    return kNoSocket;
  }
  if (ConnectsStopped()) {
    error->failure = ConnectFailure::ShutDown;
    return kNoSocket;
  }
  const ConnectClock::time_point deadline = ConnectClock::now() + std::chrono::seconds(timeoutSeconds);
  if (host[0] == '/' || host[0] == '@') return ConnectLocal(host, deadline, timeoutSeconds, error);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  const std::string service = std::to_string(port);
  if (const int resolved = getaddrinfo(host, service.c_str(), &hints, &addresses); resolved != 0) {
    // The resolver's own words: it knows whether the name is unknown or it could not ask.
    // Only an unknown name stays unknown when asked again at once.
    const bool noSuchName = resolved == EAI_NONAME || resolved == EAI_NODATA;
    *error = {noSuchName ? ConnectFailure::NameUnresolved : ConnectFailure::ResolverFailed, ResolverWords(resolved)};
    return kNoSocket;
  }
  int count = 0;
  for (addrinfo* each = addresses; each != nullptr; each = each->ai_next) ++count;
  // The resolver's own time-outs are its own: a name that took the attempt's whole time
  // is said to have, and no address is tried after it.
  if (ConnectClock::now() >= deadline) {
    freeaddrinfo(addresses);
    error->failure = ConnectFailure::NameTooSlow;
    return kNoSocket;
  }

  SocketId connected = kNoSocket;
  int index = 0;
  for (addrinfo* each = addresses; each != nullptr && connected == kNoSocket; each = each->ai_next, ++index) {
    // Each address gets an equal share of the time left, so that one that never answers
    // cannot starve the others; one that refuses at once leaves its share to the rest.
    const ConnectClock::time_point now = ConnectClock::now();
    if (now >= deadline) {
      error->failure = ConnectFailure::NoAnswer;
      break;
    }
    const ConnectClock::time_point until = now + (deadline - now) / (count - index);
    connected = ConnectStream(each->ai_family, each->ai_socktype, each->ai_protocol, each->ai_addr,
                              static_cast<std::size_t>(each->ai_addrlen), until, timeoutSeconds, true, error);
  }
  freeaddrinfo(addresses);
  if (connected != kNoSocket) *error = {};
  return connected;
}

}  // namespace talvane
