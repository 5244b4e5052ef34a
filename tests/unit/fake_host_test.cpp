// The fake host's own contracts, which every other test leans on: ReceiveMore as the
// host states it, the serving server, the checks of the host's contracts, the counts.
#include <gtest/gtest.h>

#include <string>

#include "host/services.h"
#include "tests/fakehost/fake_host.h"

namespace {

using fakehost::Host;

// Calls the host functions the plug-in uses and compares their results with what was scripted.
// Open makes the two handles, SendText and ReceiveMore use them, and state carries the held text
// and the consumed count from one receive to the next. Reply, DeliverNothing and FailNextReceive
// queue events that are met in order, while FailReceive and DeliverNothingAtReceive go by the
// number of the receive; Serve and ServeBy put a server that answers lines in place of the script.
// Host() is one object shared by the tests, so it is reset before and after each.
class FakeHostTest : public ::testing::Test {
 protected:
  void SetUp() override { Host().Reset(); }
  void TearDown() override { Host().Reset(); }

  // A connection and its receive buffer, made as the plug-in makes them.
  void Open() {
    connection = OpenConnection(nullptr, &request);
    ASSERT_NE(connection, nullptr);
    buffer = CreateReceiveBuffer(connection, 2048);
    ASSERT_NE(buffer, nullptr);
  }

  // Built from the length, so neither the terminator nor anything behind it is part of the result.
  std::string Held() const { return std::string(state.data, static_cast<std::size_t>(state.available)); }

  ConnectionRequest request{"localhost", 6600, 0, 4, 5, {}};
  ConnectionHandle connection = nullptr;
  ReceiveBufferHandle buffer = nullptr;
  ReceiveState state{5, 0, 0, 0, nullptr, 0};
};

TEST_F(FakeHostTest, ReceiveMoreDropsConsumedBytesAndAppendsTheNextChunk) {
  Open();
  Host().Reply("OK MPD 0.23.5\n");
  // Applies to the reply queued next: its 15 bytes arrive as 8 and then 7.
  Host().SplitNextReply(2);
  Host().Reply("state: play\nOK\n");

  EXPECT_EQ(ReceiveMore(buffer, &state), 14);
  EXPECT_EQ(Held(), "OK MPD 0.23.5\n");
  EXPECT_EQ(state.data[state.available], '\0');

  state.consumed = 3;  // part of what is held
  // The result counts new bytes only. Of the 14 held, 3 are dropped, which leaves 11, and the 8
  // that arrive make 19.
  EXPECT_EQ(ReceiveMore(buffer, &state), 8);
  EXPECT_EQ(state.consumed, 0);
  EXPECT_EQ(Held(), "MPD 0.23.5\nstate: p");

  state.consumed = 1000;  // more than is held: all of it goes
  EXPECT_EQ(ReceiveMore(buffer, &state), 7);
  EXPECT_EQ(Held(), "lay\nOK\n");
  // The terminator sits just past the counted bytes, so the block can be read as a C string
  // although available doesn't include it.
  EXPECT_EQ(state.data[state.available], '\0');
}

TEST_F(FakeHostTest, ReceiveMoreWithNothingScriptedOrAFailure) {
  Open();
  Host().Reply("ab");
  Host().DeliverNothing();
  Host().FailNextReceive();
  ASSERT_EQ(ReceiveMore(buffer, &state), 2);
  // Kept for comparing addresses only; it must not be read after the next receive.
  const char* before = state.data;

  EXPECT_EQ(ReceiveMore(buffer, &state), 0);
  EXPECT_EQ(Held(), "ab");
  // Every receive hands out a fresh block, so a pointer kept across receives is stale.
  EXPECT_NE(state.data, before);

  // The events are met in the order queued: "ab", nothing, failure, and then the empty script.
  // Neither the failure nor the empty receives cost the text already held.
  EXPECT_EQ(ReceiveMore(buffer, &state), -1);
  EXPECT_EQ(ReceiveMore(buffer, &state), 0) << "an empty script delivers nothing";
  EXPECT_EQ(Held(), "ab");
}

TEST_F(FakeHostTest, OverriddenReceivesLeaveTheScriptedEventQueued) {
  Open();
  Host().Reply("one");
  Host().Reply("two");
  // Receive 1 takes "one", 2 fails, 3 brings nothing and 4 takes "two". The overridden receives
  // count towards Receives() but use up no reply.
  Host().FailReceive(2);
  Host().DeliverNothingAtReceive(3);
  EXPECT_EQ(ReceiveMore(buffer, &state), 3);
  EXPECT_EQ(ReceiveMore(buffer, &state), -1);
  EXPECT_EQ(ReceiveMore(buffer, &state), 0);
  EXPECT_EQ(ReceiveMore(buffer, &state), 3);
  EXPECT_EQ(Held(), "onetwo");
  EXPECT_EQ(Host().Receives(), 4);
}

TEST_F(FakeHostTest, ServingServerGreetsAndAnswersEachLineSent) {
  Host().Serve(fakehost::ServerScript{"OK MPD 0.24.0\n", "state: pause\nOK\n", "file: a\nOK\n", "OK\n", "OK\n"});
  Open();
  // The second line is cut across two sends. The server joins it to "currentsong" before
  // answering, so three lines get three answers.
  SendText(connection, "status\ncurrent", 14, 0);
  SendText(connection, "song\nplay\n", 10, 0);
  ASSERT_GT(ReceiveMore(buffer, &state), 0);
  EXPECT_EQ(Held(), "OK MPD 0.24.0\nstate: pause\nOK\nfile: a\nOK\nOK\n");
  // Recorded send by send, not line by line.
  EXPECT_EQ(Host().Sent(), (std::vector<std::string>{"status\ncurrent", "song\nplay\n"}));
}

// A peer that answers each line with the line and the clock, and whose receives take
// what it is told.
class EchoPeer : public fakehost::Peer {
 public:
  void Opened(const std::string& connection, std::chrono::steady_clock::time_point) override {
    pending += "hello " + connection + "\n";
  }
  void LineSent(const std::string&, std::string_view line, std::chrono::steady_clock::time_point now) override {
    // Stamped with the whole milliseconds since the peer was made.
    pending += std::string(line) + " at " + std::to_string((now - start) / std::chrono::milliseconds(1)) + "\n";
  }
  fakehost::Arrival Receive(const std::string&, std::chrono::milliseconds wait,
                            std::chrono::steady_clock::time_point) override {
    waits.push_back(wait);
    fakehost::Arrival arrival = next;
    // The swap hands over the gathered text and leaves pending empty, so no answer is delivered
    // twice. On the other kinds pending is kept for a later receive.
    if (arrival.kind == fakehost::Arrival::Kind::Bytes) arrival.bytes.swap(pending);
    return arrival;
  }
  // The fake clock is not reset between tests.
  const std::chrono::steady_clock::time_point start = Host().Now();
  std::string pending;
  std::vector<std::chrono::milliseconds> waits;
  fakehost::Arrival next{fakehost::Arrival::Kind::Bytes, {}, std::chrono::milliseconds(250)};
};

TEST_F(FakeHostTest, APeerHearsEachLineWhenItIsSentAndDecidesEachReceive) {
  EchoPeer peer;
  Host().ServeBy(&peer);
  Open();
  state.timeout = 3;
  // Only "status" is complete, so the peer hears one line now, at 0 ms. "current" waits for its
  // line end, which comes after the first receive has moved the clock by 250 ms.
  SendText(connection, "status\ncurrent", 14, 0);
  ASSERT_GT(ReceiveMore(buffer, &state), 0);
  EXPECT_EQ(Held(), "hello conn1\nstatus at 0\n");
  SendText(connection, "song\n", 5, 0);
  state.consumed = state.available;
  ASSERT_GT(ReceiveMore(buffer, &state), 0);
  EXPECT_EQ(Held(), "currentsong at 250\n") << "the clock moved by the time the peer said";
  peer.next = {fakehost::Arrival::Kind::Nothing, {}, std::chrono::milliseconds(9000)};
  EXPECT_EQ(ReceiveMore(buffer, &state), 0);
  // Two receives of 250 ms and one of 9000 ms. The clock follows the peer's figure even where it
  // exceeds the 3 s the receive was willing to wait.
  EXPECT_EQ(Host().Now() - peer.start, std::chrono::milliseconds(9500)) << "a pause past the wait";
  peer.next = {fakehost::Arrival::Kind::Failure, {}, {}};
  EXPECT_EQ(ReceiveMore(buffer, &state), -1);
  // Four receives reached the peer, each with the timeout of 3 passed on as three seconds.
  EXPECT_EQ(peer.waits, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(3)));
  Host().ServeBy(nullptr);
  EXPECT_EQ(ReceiveMore(buffer, &state), 0) << "without the peer nothing comes";
}

TEST_F(FakeHostTest, StopFailingForgetsTheFailuresNotYetMet) {
  // Each failure set here would break one of the calls after StopFailing: the open, the receive
  // buffer, the first receive or the worker start.
  Host().FailNextOpen(2);
  Host().FailNextReceiveBuffer();
  Host().FailNextWorkerStart();
  Host().FailReceive(1);
  Host().StopFailing();
  Open();
  Host().Reply("OK\n");
  EXPECT_GT(ReceiveMore(buffer, &state), 0);
  EXPECT_NE(StartWorkerThread([](std::uintptr_t) {}, 0), nullptr);
}

TEST_F(FakeHostTest, ContractBreachesAreRecorded) {
  Open();
  CloseNetHandle(connection);  // before its receive buffer
  CloseNetHandle(buffer);
  CloseNetHandle(buffer);
  EXPECT_EQ(ReceiveMore(buffer, &state), -1);
  CloseNetHandle(nullptr);
  WideChar* text = DuplicateText(WIDE_TEXT("x"));
  FreeHostMemory(text);
  FreeHostMemory(text);
  // The five are the connection closed before its buffer, the buffer closed twice, a receive on
  // the closed buffer, a null handle closed and a text freed twice. The first close of the buffer
  // is not one.
  EXPECT_EQ(Host().Misuses().size(), 5u);
}

TEST_F(FakeHostTest, CountsEveryTextItMakesAndHidesPasswords) {
  // The last byte is not valid UTF-8 and becomes U+FFFD, so converting back gives three bytes in
  // its place and not the original one.
  WideChar* wide = NarrowToWide("Gr\xc3\xbc\xc3\x9f \xff");
  EXPECT_EQ(fakehost::WideString(wide), WIDE_TEXT("Gr\u00fc\u00df \uFFFD"));
  char* narrow = WideToNarrow(wide);
  EXPECT_STREQ(narrow, "Gr\xc3\xbc\xc3\x9f \xef\xbf\xbd");
  EXPECT_EQ(Host().Texts().live, 2u);
  FreeHostMemory(wide);
  FreeHostMemory(narrow);
  const fakehost::TextCounts counts = Host().Texts();
  EXPECT_EQ(counts.allocations, 2u);
  EXPECT_EQ(counts.releases, 2u);
  EXPECT_EQ(counts.live, 0u);

  WriteSettingText(nullptr, "Lirvo_MPD", "Password", WIDE_TEXT("hunter2"));
  Open();
  SendText(connection, "password \"hunter2\"\n", 19, 0);
  // The password went through both a setting and a send, and the log may show it for neither.
  for (const std::string& call : Host().Calls()) EXPECT_EQ(call.find("hunter2"), std::string::npos) << call;
  EXPECT_TRUE(Host().StoredEncrypted("Lirvo_MPD", "Password"));
}

}  // namespace
