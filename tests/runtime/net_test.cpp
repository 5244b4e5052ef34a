// Connections and receive buffers against real sockets: a loopback listener and a
// Unix-domain socket that the test plays the server on.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "host/services.h"
#include "platform/talvane/runtime.h"
#include "tests/runtime/loopback_server.h"
#include "tests/runtime/receiving.h"

// How long the resolver takes, in milliseconds, as one whose name server is slow would.
std::atomic<int> resolverDelayMs{0};

// The runtime library resolves names through the getaddrinfo that the program's symbols
// come first with: this one, which waits resolverDelayMs and then asks the C library's.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using Resolver = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto resolve = reinterpret_cast<Resolver>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (const int delay = resolverDelayMs.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return resolve(node, service, hints, result);
}

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using runtime_test::Client;
using runtime_test::Connect;
using runtime_test::Receiving;
using runtime_test::Server;

std::size_t OpenDescriptors() {
  using Entries = std::filesystem::directory_iterator;
  return static_cast<std::size_t>(std::distance(Entries("/proc/self/fd"), Entries()));
}

TEST_F(Receiving, ConsumedBytesAreDroppedAndTheRestKept) {
  server_.Write("OK MPD 0.23.5\n");
  ASSERT_GE(Receive(), 1);
  EXPECT_EQ(Held(), "OK MPD 0.23.5\n");
  EXPECT_EQ(state_.data[state_.available], '\0');

  state_.consumed = 3;  // "OK "
  server_.Write("OK\n");
  ASSERT_GE(Receive(), 1);
  EXPECT_EQ(state_.consumed, 0);
  EXPECT_EQ(Held(), "MPD 0.23.5\nOK\n");
  EXPECT_STREQ(state_.data, "MPD 0.23.5\nOK\n");

  state_.consumed = 100000;  // more than held: all of it
  server_.Write("state: play\n");
  ASSERT_GE(Receive(), 1);
  EXPECT_EQ(Held(), "state: play\n");

  state_.consumed = -5;  // nonsense drops nothing
  server_.Write("OK\n");
  ASSERT_GE(Receive(), 1);
  EXPECT_EQ(Held(), "state: play\nOK\n");
}

TEST_F(Receiving, BufferGrowsFromTheSizeAsked) {
  TearDown();
  Open(16);
  std::string reply;
  for (int i = 0; i < 40; ++i) reply += "Title: line " + std::to_string(i) + "\n";
  server_.Write(reply);
  while (state_.available < static_cast<std::int32_t>(reply.size())) ASSERT_GE(Receive(), 1);
  EXPECT_EQ(Held(), reply);
  EXPECT_EQ(state_.data[state_.available], '\0');
}

TEST_F(Receiving, EndOfStreamFailsAndKeepsWhatWasHeld) {
  server_.Write("OK MPD 0.23.5\n");
  ASSERT_GE(Receive(), 1);
  server_.Hangup();
  EXPECT_EQ(Receive(), -1);
  EXPECT_EQ(Held(), "OK MPD 0.23.5\n");
}

TEST_F(Receiving, WaitThatRunsOutReturnsWithNoNewByteWhenItsTimeIsUp) {
  // Regression for a receive that waited a second longer than asked: a silent server
  // then held a poll for 6.2 s, past its bound of 5.
  server_.Write("OK\n");
  ASSERT_GE(Receive(), 1);
  for (const int seconds : {1, 2}) {
    SCOPED_TRACE(seconds);
    state_.timeout = seconds;
    const auto start = Clock::now();
    EXPECT_EQ(Receive(), 0);
    const double took = SecondsSince(start);
    EXPECT_GE(took, seconds - 0.1);
    EXPECT_LT(took, seconds + 0.5);
    EXPECT_EQ(Held(), "OK\n");
  }

  state_.timeout = 0;  // takes only what has come
  const auto start = Clock::now();
  EXPECT_EQ(Receive(), 0);
  EXPECT_LT(SecondsSince(start), 0.5);
}

TEST_F(Receiving, ByteThatArrivesDuringTheWaitEndsItAtOnce) {
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server_.Write("O");
  });
  auto start = Clock::now();
  EXPECT_EQ(Receive(), 1);
  EXPECT_LT(SecondsSince(start), 4.0) << "a 5-second wait must end with the first byte";
  late.join();
  EXPECT_EQ(Held(), "O");
}

TEST_F(Receiving, OnePollCostsTwoSendsThreeReceivesAndOneWaitChangeAtMost) {
  // Each reply is already there, whole, when its receive is made; the look before the
  // requests, which waits for nothing, finds nothing and sets no wait.
  auto poll = [this] {
    state_.timeout = 0;
    EXPECT_EQ(Receive(), 0);
    state_.timeout = 5;
    server_.Write("volume: 50\nstate: play\nOK\n");
    SendText(connection_, "status\n", 7, 0);
    EXPECT_GE(Receive(), 1);
    server_.Write("file: a.flac\nOK\n");
    SendText(connection_, "currentsong\n", 12, 0);
    EXPECT_GE(Receive(), 1);
    state_.consumed = state_.available;
  };
  auto before = talvane::NetworkCalls();
  poll();
  auto first = talvane::NetworkCalls();
  EXPECT_EQ(first.sends - before.sends, 2u);
  EXPECT_EQ(first.receives - before.receives, 3u);
  EXPECT_EQ(first.receiveWaitChanges - before.receiveWaitChanges, 1u);
  poll();
  auto second = talvane::NetworkCalls();
  EXPECT_EQ(second.sends - first.sends, 2u);
  EXPECT_EQ(second.receives - first.receives, 3u);
  EXPECT_EQ(second.receiveWaitChanges - first.receiveWaitChanges, 0u) << "the same timeout is set once";
  EXPECT_EQ(server_.Read(38), "status\ncurrentsong\nstatus\ncurrentsong\n");
}

TEST_F(Receiving, SendTextDeliversEveryByteAndNeverRaisesSigpipe) {
  std::string big(300 * 1024, 'a');
  std::string got;
  std::thread reader([&] { got = server_.Read(big.size()); });
  EXPECT_EQ(SendText(connection_, big.data(), static_cast<int>(big.size()), 0), static_cast<int>(big.size()));
  reader.join();
  EXPECT_EQ(got, big);

  server_.Hangup();
  int result = 0;
  // The first send after the peer left may still be taken; the ones after the reset are
  // not, and must fail instead of killing the process.
  for (int i = 0; i < 20 && result >= 0; ++i) {
    result = SendText(connection_, "status\n", 7, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(SendText(connection_, "x", -1, 0), -1);
  EXPECT_EQ(SendText(connection_, nullptr, 0, 0), 0);
}

TEST_F(Receiving, SendCutShortBySignalsStillDeliversEveryByteInOrder) {
  // A blocking send that a signal interrupts answers the bytes it took so far, or EINTR
  // when it took none; either way the rest must follow, once and in order. The server
  // reads nothing until signals have split the send, so that it is blocked when they come.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = [](int) {};
  sigemptyset(&ignore.sa_mask);  // no SA_RESTART: the send must see the signal
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &previous), 0);
  std::string big(16 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);

  const pthread_t sender = pthread_self();
  const std::uint64_t sendsBefore = talvane::NetworkCalls().sends;
  std::atomic<bool> sent{false};
  std::string got;
  std::thread server([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!sent && talvane::NetworkCalls().sends - sendsBefore < 3 && Clock::now() < deadline) {
      pthread_kill(sender, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    got = server_.Read(big.size());
  });
  EXPECT_EQ(SendText(connection_, big.data(), static_cast<int>(big.size()), 0), static_cast<int>(big.size()));
  sent = true;
  // Ends the server's read at what arrived, should the send have stopped early.
  CloseNetHandle(connection_);
  connection_ = nullptr;
  server.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GE(talvane::NetworkCalls().sends - sendsBefore, 3u) << "the signals did not split the send";
  ASSERT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "bytes lost, repeated or out of order";
}

// What a reader of the wire learns from one exchange: a greeting (or not), the requests
// sent, and what the server wrote back, each row on a connection of its own.
TEST_F(Receiving, AShutDownEndsAReceiveInProgressAndRefusesNewConnections) {
  server_.Write("OK MPD 0.23.5\n");
  ASSERT_GE(Receive(), 1);
  state_.timeout = 5;
  const auto start = Clock::now();
  std::thread shutter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    talvane::ShutDownConnections();
  });
  EXPECT_EQ(Receive(), -1);
  const double took = SecondsSince(start);
  shutter.join();
  EXPECT_LT(took, 1.0) << "the receive waited " << took << " s";

  Server other;
  EXPECT_EQ(Connect("127.0.0.1", other.port()), nullptr);
  EXPECT_EQ(talvane::LastConnectOutcome().failure, talvane::ConnectFailure::ShutDown);
  // The shut-down ends with the unload of every plug-in.
  talvane::UnloadPlugins();
  ConnectionHandle again = Connect("127.0.0.1", other.port());
  EXPECT_NE(again, nullptr);
  if (again != nullptr) CloseNetHandle(again);
}

TEST_F(Receiving, HandlesCloseOnceAndABufferOutlivingItsConnectionFails) {
  EXPECT_EQ(CloseNetHandle(connection_), 0);
  EXPECT_EQ(CloseNetHandle(connection_), -1);
  connection_ = nullptr;
  EXPECT_EQ(Receive(), -1);
  EXPECT_EQ(CloseNetHandle(buffer_), 0);
  EXPECT_EQ(CloseNetHandle(buffer_), -1);
  buffer_ = nullptr;
  int notAHandle = 0;
  EXPECT_EQ(CloseNetHandle(&notAHandle), -1);
  EXPECT_EQ(CloseNetHandle(nullptr), -1);
}

// A call on a handle already closed read the freed object's tag instead of answering -1
// as a second close does; run under the address sanitizer, such a read stops the test.
TEST_F(Receiving, AReceiveAndASendOnClosedHandlesAnswerMinusOne) {
  server_.Write("OK MPD 0.23.5\n");
  ASSERT_GE(Receive(), 1);
  EXPECT_EQ(CloseNetHandle(buffer_), 0);
  EXPECT_EQ(CloseNetHandle(connection_), 0);
  EXPECT_EQ(ReceiveMore(buffer_, &state_), -1);
  EXPECT_EQ(SendText(connection_, "status\n", 7, 0), -1);
  EXPECT_EQ(SendText(connection_, "", 0, 0), -1);
  buffer_ = nullptr;
  connection_ = nullptr;
}

TEST_F(Receiving, AConnectionClosedDuringAReceiveEndsItAndGoesWhenItReturns) {
  server_.Write("OK MPD 0.23.5\n");
  ASSERT_GE(Receive(), 1);
  const std::size_t descriptors = OpenDescriptors();
  state_.timeout = 5;
  const auto start = Clock::now();
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CloseNetHandle(connection_), 0);
  });
  EXPECT_EQ(Receive(), -1);
  const double took = SecondsSince(start);
  closer.join();
  connection_ = nullptr;
  EXPECT_LT(took, 1.0) << "the receive waited " << took << " s";
  // The buffer outlives its connection, which no receive reaches any more.
  EXPECT_EQ(Receive(), -1);
  // Its socket was closed once the receive let go of it.
  EXPECT_EQ(OpenDescriptors(), descriptors - 1);
}

TEST(Connecting, BadRequestsGiveNoHandle) {
  Server server;
  ConnectionRequest request{};
  request.host = "127.0.0.1";
  request.port = server.port();
  request.timeout = 5;
  // The handle types keep a plug-in from passing one kind for another at compile time,
  // but a host still meets whatever a plug-in built elsewhere passes.
  int notAClient = 0;
  EXPECT_EQ(OpenConnection(reinterpret_cast<NetClientHandle>(&notAClient), &request), nullptr);
  EXPECT_EQ(OpenConnection(nullptr, &request), nullptr);
  EXPECT_EQ(OpenConnection(Client(), nullptr), nullptr);
  request.host = nullptr;
  EXPECT_EQ(OpenConnection(Client(), &request), nullptr);
  request.host = "";
  EXPECT_EQ(OpenConnection(Client(), &request), nullptr);
  // A label longer than 63 bytes: the resolver refuses it without asking a name server.
  EXPECT_EQ(Connect((std::string(64, 'a') + ".invalid").c_str(), server.port(), 2), nullptr);

  ConnectionHandle connection = Connect("127.0.0.1", server.port());
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(CreateReceiveBuffer(connection, 0), nullptr);
  EXPECT_EQ(CreateReceiveBuffer(connection, static_cast<int>(talvane::kMaxReceiveBufferSize) + 1), nullptr);
  EXPECT_EQ(CreateReceiveBuffer(reinterpret_cast<ConnectionHandle>(&notAClient), 2048), nullptr);
  EXPECT_EQ(CreateReceiveBuffer(reinterpret_cast<ConnectionHandle>(Client()), 2048), nullptr)
      << "a client is no connection";
  EXPECT_EQ(CloseNetHandle(connection), 0);
}

TEST(Connecting, ClosedPortFailsWithinTheTimeout) {
  std::uint16_t port;
  {
    Server gone;
    port = gone.port();
  }
  auto start = Clock::now();
  EXPECT_EQ(Connect("127.0.0.1", port, 2), nullptr);
  EXPECT_LT(SecondsSince(start), 2.5);
  // A listener whose queue is full drops the handshake, as a server that never answers
  // does, without a packet leaving the machine: the attempt still ends within its
  // time-out.
  std::uint16_t fullPort;
  const int full = runtime_test::ListenOnLoopback(0, &fullPort);
  ASSERT_GE(full, 0);
  ConnectionHandle queued = Connect("127.0.0.1", fullPort, 1);
  ASSERT_NE(queued, nullptr) << "the one place in the listener's queue";
  start = Clock::now();
  EXPECT_EQ(Connect("127.0.0.1", fullPort, 1), nullptr);
  EXPECT_LT(SecondsSince(start), 1.5);
  EXPECT_EQ(talvane::LastConnectOutcome().failure, talvane::ConnectFailure::NoAnswer);
  CloseNetHandle(queued);
  close(full);
}

// A Unix-domain socket of that type bound at path; -1 when it cannot be.
int BoundLocalSocket(int type, const std::string& path) {
  const int bound = socket(AF_UNIX, type, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (bound >= 0 && bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return bound;
  if (bound >= 0) close(bound);
  return -1;
}

TEST(Connecting, AnAttemptThatFailsSaysWhy) {
  char folder[] = "/tmp/talvane-net-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string plainFile = std::string(folder) + "/plain";
  std::fclose(std::fopen(plainFile.c_str(), "w"));
  // A socket file that nobody listens on any more.
  const std::string deadSocket = std::string(folder) + "/dead.socket";
  const int dead = BoundLocalSocket(SOCK_STREAM, deadSocket);
  ASSERT_GE(dead, 0);
  close(dead);
  // A datagram socket is there, but no stream can be connected to it.
  const std::string datagramSocket = std::string(folder) + "/datagram.socket";
  const int datagram = BoundLocalSocket(SOCK_DGRAM, datagramSocket);
  ASSERT_GE(datagram, 0);
  std::uint16_t closedPort;
  {
    Server gone;
    closedPort = gone.port();
  }
  // A label longer than 63 bytes: the resolver refuses it without asking anyone.
  const std::string longLabel = std::string(64, 'a') + ".invalid";
  const struct {
    const char* label;
    std::string host;
    std::uint16_t port;
    talvane::ConnectFailure why;
    std::optional<std::string> words;  // nullopt: the resolver's own, whatever they are
  } cases[] = {
      {"nothing listens on the port", "127.0.0.1", closedPort, talvane::ConnectFailure::Refused, ""},
      {"nothing listens on the socket", deadSocket, 0, talvane::ConnectFailure::Refused, ""},
      {"no such socket path", std::string(folder) + "/missing.socket", 0, talvane::ConnectFailure::NoSuchPath, ""},
      {"a path that is no socket", plainFile, 0, talvane::ConnectFailure::NotASocket, ""},
      {"a datagram socket at the path", datagramSocket, 0, talvane::ConnectFailure::Other,
       std::strerror(EPROTOTYPE)},
      {"a name that cannot resolve", longLabel, 6600, talvane::ConnectFailure::NameUnresolved, std::nullopt},
      {"an empty server, which no resolver is asked about", "", 6600, talvane::ConnectFailure::Other,
       "the server is empty"},
      // Regression: "@name" went to the resolver, which did not know it.
      {"nothing listens on the abstract socket", "@talvane-net-test-nobody-" + std::to_string(getpid()), 0,
       talvane::ConnectFailure::Refused, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    const std::uint64_t before = talvane::LastConnectOutcome().ended;
    EXPECT_EQ(Connect(row.host.c_str(), row.port, 2), nullptr);
    const talvane::ConnectOutcome outcome = talvane::LastConnectOutcome();
    EXPECT_EQ(outcome.ended, before + 1);
    EXPECT_EQ(outcome.failure, row.why);
    EXPECT_EQ(outcome.timeoutSeconds, 2);
    if (row.words) {
      EXPECT_EQ(outcome.words, *row.words);
    } else {
      EXPECT_FALSE(outcome.words.empty());
    }
  }
  close(datagram);
  // An attempt that succeeds leaves no reason behind.
  Server server;
  ConnectionHandle connection = Connect("127.0.0.1", server.port());
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(talvane::LastConnectOutcome().failure, talvane::ConnectFailure::None);
  CloseNetHandle(connection);
  std::filesystem::remove_all(folder);
}

TEST(Connecting, ANameThatResolvesPastTheTimeOutIsNotConnectedTo) {
  // The name took the attempt's whole time: no address of it is tried afterwards, and
  // the attempt says so rather than that nothing answered.
  std::uint16_t port;
  const int listener = runtime_test::ListenOnLoopback(4, &port);
  ASSERT_GE(listener, 0);
  resolverDelayMs = 1500;
  const auto start = Clock::now();
  EXPECT_EQ(Connect("localhost", port, 1), nullptr);
  resolverDelayMs = 0;
  EXPECT_LT(SecondsSince(start), 2.5) << "the resolver's 1.5 s, and no more";
  EXPECT_EQ(talvane::LastConnectOutcome().failure, talvane::ConnectFailure::NameTooSlow);
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a connection reached the server after the attempt's time";
  close(listener);

  // Resolved within the time, the name is connected to as ever.
  resolverDelayMs = 300;
  Server server;
  ConnectionHandle connection = Connect("localhost", server.port(), 2);
  resolverDelayMs = 0;
  EXPECT_NE(connection, nullptr);
  if (connection != nullptr) CloseNetHandle(connection);
}

TEST(Connecting, NameWithSeveralAddressesReachesTheOneThatListens) {
  // localhost may give ::1 first, where nothing listens; the IPv4 listener must still win.
  Server server;
  ConnectionHandle connection = Connect("localhost", server.port(), 3);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(CloseNetHandle(connection), 0);
}

// The peer greets over a connection just made; the receive buffer that took the greeting.
ReceiveBufferHandle ExpectGreeting(ConnectionHandle connection, int peer) {
  EXPECT_EQ(write(peer, "OK MPD 0.23.5\n", 14), 14);
  ReceiveBufferHandle buffer = CreateReceiveBuffer(connection, 2048);
  ReceiveState state{};
  state.timeout = 5;
  EXPECT_GE(ReceiveMore(buffer, &state), 1);
  EXPECT_STREQ(state.data, "OK MPD 0.23.5\n");
  return buffer;
}

TEST(Connecting, HostThatBeginsWithASlashIsAUnixSocketPath) {
  char folder[] = "/tmp/talvane-net-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/mpd.socket";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  ConnectionHandle connection = Connect(path.c_str(), 0);
  ASSERT_NE(connection, nullptr);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ReceiveBufferHandle buffer = ExpectGreeting(connection, peer);
  EXPECT_EQ(SendText(connection, "status\n", 7, 0), 7);
  char line[8] = {};
  EXPECT_EQ(read(peer, line, 7), 7);
  EXPECT_STREQ(line, "status\n");
  CloseNetHandle(buffer);
  CloseNetHandle(connection);
  close(peer);
  close(listener);

  EXPECT_EQ(Connect((std::string(folder) + "/missing.socket").c_str(), 0), nullptr);
  EXPECT_EQ(Connect(("/" + std::string(200, 'x')).c_str(), 0), nullptr) << "longer than a socket path can be";
  std::filesystem::remove_all(folder);
}

TEST(Connecting, HostThatBeginsWithAnAtIsAnAbstractSocket) {
  // Named as MPD_HOST names it: "@" for the NUL that begins the address. The address is
  // as long as the name, so a listener on a name with more after it is another socket.
  const std::string name = "talvane-net-test-" + std::to_string(getpid());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  ConnectionHandle connection = Connect(("@" + name).c_str(), 0);
  ASSERT_NE(connection, nullptr);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  CloseNetHandle(ExpectGreeting(connection, peer));
  CloseNetHandle(connection);
  close(peer);

  EXPECT_EQ(Connect(("@" + name + "x").c_str(), 0), nullptr);
  EXPECT_EQ(talvane::LastConnectOutcome().failure, talvane::ConnectFailure::Refused);
  close(listener);
}

}  // namespace
