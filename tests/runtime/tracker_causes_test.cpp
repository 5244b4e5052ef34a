// Why the stand-in tracker says a handler failed: what the wire showed during the call,
// and for a call that put nothing on the wire, what the call before it met.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/services.h"
#include "lirvo/records.h"
#include "platform/lirvo/tracker.h"
#include "platform/talvane/runtime.h"
#include "tests/runtime/loopback_server.h"

namespace {

using lirvo::Failure;
using lirvo::FailureKind;

const std::string kPassword = "ACK [3@0] {password} incorrect password";
const std::string kStatus = "ACK [4@0] {status} you don't have permission for \"status\"";
const std::string kNext = "ACK [4@0] {next} you don't have permission for \"next\"";

lirvo::WireSeen Exchanged() {
  lirvo::WireSeen seen;
  seen.exchanged = true;
  return seen;
}

lirvo::WireSeen Refusals(std::vector<std::string> lines, std::optional<std::size_t> stoppedAt) {
  lirvo::WireSeen seen = Exchanged();
  seen.errorLines = std::move(lines);
  seen.stoppedAt = stoppedAt;
  return seen;
}

TEST(FailureFrom, NamesWhatFailedThePollAndNothingBesideIt) {
  lirvo::WireSeen notMpdWithNul = Exchanged();
  notMpdWithNul.notMpd = true;
  notMpdWithNul.firstLine = "SSH-2.0";
  notMpdWithNul.nulByte = true;
  lirvo::WireSeen nulUnfinished = Exchanged();
  nulUnfinished.nulByte = true;
  nulUnfinished.unfinished = true;
  lirvo::WireSeen outOfStep = Exchanged();
  outOfStep.outOfStep = "a status reply without a state";
  // A NUL byte where the state line stood: no state, and so no reply to the status.
  lirvo::WireSeen nulOutOfStep = outOfStep;
  nulOutOfStep.nulByte = true;
  lirvo::WireSeen silentAfterPassword = Refusals({kPassword}, 0);
  silentAfterPassword.noAnswer = true;
  const Failure cut{FailureKind::Cut, {}};
  const struct {
    const char* label;
    lirvo::WireSeen seen;
    Failure lastNamed;
    Failure named;
  } rows[] = {
      // Regression: on a server that needs no password, a poll that failed because the
      // song kept changing said "refused: ACK [3@0] {password} incorrect password".
      {"a refused password that the poll went on past", Refusals({kPassword}, std::nullopt), {},
       {FailureKind::SongKeptChanging, {}}},
      {"a refused password, then the status refused", Refusals({kPassword, kStatus}, 1), {},
       {FailureKind::Refused, kPassword}},
      // Regression: the first of two error lines was named, not the one the poll stopped at.
      {"a refused command, then the status refused", Refusals({kNext, kStatus}, 1), {},
       {FailureKind::Refused, kStatus}},
      {"a refused command that the poll went on past", Refusals({kNext}, std::nullopt), {},
       {FailureKind::SongKeptChanging, {}}},
      {"the poll stopped right after a refused password", silentAfterPassword, {}, {FailureKind::NoAnswer, {}}},
      {"a first line of another protocol goes before all", notMpdWithNul, {}, {FailureKind::NotMpd, "SSH-2.0"}},
      {"a NUL byte goes before the reply it stopped", nulUnfinished, {}, {FailureKind::NulByte, {}}},
      {"replies out of step, and how", outOfStep, {}, {FailureKind::OutOfStep, "a status reply without a state"}},
      {"a NUL byte goes before the step it put out", nulOutOfStep, {}, {FailureKind::NulByte, {}}},
      // A player whose poll failed answers so, without a byte, until its reconnect ran.
      {"nothing on the wire repeats the cause seen last", {}, cut, cut},
      {"nothing on the wire and nothing before", {}, {}, {FailureKind::Unexplained, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const Failure named = lirvo::FailureFrom(row.seen, row.lastNamed);
    EXPECT_EQ(named.kind, row.named.kind);
    EXPECT_EQ(named.words, row.named.words);
  }
}

runtime_test::Server* listener = nullptr;
int checks = 0;

// The first check polls a connection that the server cuts; the next answers as a player
// whose reconnect has not run yet: the same failure, without a byte on the wire.
std::int32_t Check(std::uintptr_t, std::int32_t) {
  if (checks++ > 0) return kCheckFailed;
  const NetClientRecord client = {"test", nullptr, 0, 0};
  ConnectionRequest request{};
  request.host = "127.0.0.1";
  request.port = listener->port();
  request.timeout = 5;
  ConnectionHandle connection = OpenConnection(RegisterNetClient(&client), &request);
  listener->Accept();
  listener->Hangup();
  ReceiveBufferHandle buffer = CreateReceiveBuffer(connection, 64);
  ReceiveState state{};
  state.timeout = 5;
  EXPECT_EQ(ReceiveMore(buffer, &state), -1);
  CloseNetHandle(buffer);
  CloseNetHandle(connection);
  return kCheckFailed;
}

std::int32_t Nothing(std::uintptr_t, std::int32_t) { return 0; }

// Regression for a check made before the reconnect had run that named no cause: it said
// "gave no report, and nothing failed on the wire" where the check before it said "cut".
TEST(TrackerChecks, TwoInARowNameTheSameCause) {
  runtime_test::Server server;
  listener = &server;
  lirvo::Tracker tracker;
  tracker.Provide();
  PlayerRegistration record{};
  record.name = "scripted";
  record.init = record.deinit = record.status = record.getName = record.info = record.command = &Nothing;
  record.check = &Check;
  ASSERT_EQ(lirvo::Tracker::Service(kRegisterPlayerOperation, reinterpret_cast<EventValue>(&record)), 1);
  for (int check = 1; check <= 2; ++check) {
    SCOPED_TRACE(check);
    EXPECT_EQ(tracker.Check(), kCheckFailed);
    EXPECT_EQ(tracker.TakeFailure().kind, FailureKind::Cut);
  }
  EXPECT_EQ(checks, 2);
  listener = nullptr;
}

}  // namespace
