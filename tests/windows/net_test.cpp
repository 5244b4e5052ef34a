// The Windows runtime's connections against a loopback peer that the test plays: every
// wait of a receive ends by its time, at the first byte, or at once on a shut-down, as
// on Linux. Regression: a receive relied on SO_RCVTIMEO, which wine's blocking recv never
// honours, so a silent server held `talvane.exe now-playing --once --wait 1` past 90 s.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "host/services.h"
#include "platform/lirvo/wire_notes.h"
#include "platform/talvane/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The server's side: a listener on a loopback port and the one peer it accepted.
class Peer {
 public:
  Peer() {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Peer() {
    if (peer_ != INVALID_SOCKET) closesocket(peer_);
    closesocket(listener_);
    WSACleanup();
  }
  unsigned short port() const { return port_; }
  void Accept() {
    if (peer_ != INVALID_SOCKET) closesocket(peer_);
    peer_ = accept(listener_, nullptr, nullptr);
  }
  void Write(const std::string& bytes) const {
    ASSERT_EQ(send(peer_, bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
  }
  std::string Read(std::size_t count) const {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const int n = recv(peer_, bytes.data() + got, static_cast<int>(count - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
  void Hangup() {
    closesocket(peer_);
    peer_ = INVALID_SOCKET;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
  unsigned short port_ = 0;
};

class Receiving : public testing::Test {
 protected:
  void SetUp() override {
    const NetClientRecord record = {"test", WIDE_TEXT("test connection"), 0, 0};
    ConnectionRequest request{};
    request.host = "127.0.0.1";
    request.port = peer_.port();
    request.timeout = 5;
    connection_ = OpenConnection(RegisterNetClient(&record), &request);
    ASSERT_NE(connection_, nullptr);
    peer_.Accept();
    buffer_ = CreateReceiveBuffer(connection_, 2048);
    ASSERT_NE(buffer_, nullptr);
    peer_.Write("OK MPD 0.23.5\n");
    state_.timeout = 5;
    ASSERT_GE(Receive(), 1);
  }
  void TearDown() override {
    if (buffer_ != nullptr) CloseNetHandle(buffer_);
    if (connection_ != nullptr) CloseNetHandle(connection_);
    // Ends a shut-down that a test made.
    talvane::UnloadPlugins();
  }
  int Receive() { return ReceiveMore(buffer_, &state_); }
  std::string Held() const { return std::string(state_.data, static_cast<std::size_t>(state_.available)); }

  Peer peer_;
  ConnectionHandle connection_ = nullptr;
  ReceiveBufferHandle buffer_ = nullptr;
  ReceiveState state_{};
};

TEST_F(Receiving, AWaitForASilentPeerEndsWhenItsTimeIsUp) {
  for (const int seconds : {1, 2}) {
    SCOPED_TRACE(seconds);
    state_.timeout = seconds;
    const auto start = Clock::now();
    EXPECT_EQ(Receive(), 0);
    const double took = SecondsSince(start);
    EXPECT_GE(took, seconds - 0.1);
    EXPECT_LT(took, seconds + 0.5);
  }
  state_.timeout = 0;  // takes only what has come
  const auto start = Clock::now();
  EXPECT_EQ(Receive(), 0);
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_EQ(Held(), "OK MPD 0.23.5\n");
}

TEST_F(Receiving, AByteThatArrivesEndsTheWaitAtOnce) {
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer_.Write("state: play\n");
  });
  const auto start = Clock::now();
  EXPECT_GE(Receive(), 1);
  EXPECT_LT(SecondsSince(start), 1.0);
  late.join();
  EXPECT_EQ(Held(), "OK MPD 0.23.5\nstate: play\n");
  // What has come is taken without a wait.
  peer_.Write("OK\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state_.timeout = 0;
  EXPECT_EQ(Receive(), 3);
}

TEST_F(Receiving, AShutDownOrACloseEndsAWaitingReceiveAtOnce) {
  // {label, what another thread does 200 ms into a wait of 5 s}
  const struct {
    const char* label;
    bool close;
  } rows[] = {{"the host's shut-down", false}, {"a close of the connection", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.close) {
      TearDown();
      SetUp();
    }
    state_.timeout = 5;
    const auto start = Clock::now();
    std::thread other([this, &row] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (row.close) {
        EXPECT_EQ(CloseNetHandle(connection_), 0);
      } else {
        talvane::ShutDownConnections();
      }
    });
    EXPECT_EQ(Receive(), -1);
    const double took = SecondsSince(start);
    other.join();
    EXPECT_LT(took, 1.0) << "the receive waited " << took << " s";
    if (row.close) connection_ = nullptr;
    // And every receive after it fails at once.
    const auto again = Clock::now();
    EXPECT_EQ(Receive(), -1);
    EXPECT_LT(SecondsSince(again), 0.5);
  }
}

TEST_F(Receiving, APeerThatClosesFailsTheReceiveAsACut) {
  const lirvo::WireMark mark = lirvo::MarkWire();
  peer_.Hangup();
  EXPECT_EQ(Receive(), -1);
  EXPECT_TRUE(lirvo::WireSeenSince(mark).cut);
  EXPECT_EQ(Held(), "OK MPD 0.23.5\n");
}

TEST_F(Receiving, ASendLargerThanTheSocketsBufferArrivesWholeAndInOrder) {
  // The socket cannot take it at once: the send waits for room as the peer reads.
  std::string big(8 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    got = peer_.Read(big.size());
  });
  EXPECT_EQ(SendText(connection_, big.data(), static_cast<int>(big.size()), 0), static_cast<int>(big.size()));
  reader.join();
  ASSERT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "bytes lost, repeated or out of order";
}

}  // namespace
