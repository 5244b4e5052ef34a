// What the stand-in tracker's notes of the wire make of the bytes that the runtime's
// sockets bring and send, on real connections to a peer that the test plays the server on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/services.h"
#include "mpd/reply_parser.h"
#include "platform/lirvo/wire_notes.h"
#include "platform/talvane/runtime.h"
#include "tests/runtime/receiving.h"
#include "tests/wire_lines.h"

namespace {

using runtime_test::Receiving;

TEST_F(Receiving, FullBufferThatCannotGrowFails) {
  TearDown();
  Open(static_cast<int>(talvane::kMaxReceiveBufferSize));
  std::thread writer([this] {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 17; ++i) send(server_.peer(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
  });
  const lirvo::WireMark mark = lirvo::MarkWire();
  int result = 0;
  while ((result = Receive()) > 0) {
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(static_cast<std::size_t>(state_.available), talvane::kMaxReceiveBufferSize);
  const lirvo::WireSeen seen = lirvo::WireSeenSince(mark);
  EXPECT_TRUE(seen.tooLarge);
  EXPECT_FALSE(seen.cut) << "the connection itself is whole";
  // Dropping what was used makes room again.
  state_.consumed = state_.available;
  EXPECT_GE(Receive(), 1);
  writer.join();
}

TEST_F(Receiving, TheWireSaysHowEachExchangeEnded) {
  struct Case {
    const char* label;
    std::string greeting;  // the server's first bytes
    std::string request;   // sent once the first bytes are in
    std::string reply;     // what the server writes back to it
    bool notMpd;
    std::string firstLine;
    std::vector<std::string> errorLines;
    bool unfinished;
  };
  const std::string permission = "ACK [4@0] {status} you don't have permission for \"status\"";
  const Case cases[] = {
      {"a greeting and a whole reply: plain traffic", "OK MPD 0.23.5\n", "status\n", "state: play\nOK\n", false, "",
       {}, false},
      {"an error line, quoted whole", "OK MPD 0.23.5\n", "status\n", permission + "\n", false, "", {permission}, false},
      {"two requests, both refused, in order", "OK MPD 0.23.5\n", "password \"x\"\nstatus\n",
       "ACK [3@0] {password} incorrect password\n" + permission + "\n", false, "",
       {"ACK [3@0] {password} incorrect password", permission}, false},
      {"a first line of another protocol, its line ending left out", "SSH-2.0-OpenSSH_9.2p1\r\n", "", "", true,
       "SSH-2.0-OpenSSH_9.2p1", {}, false},
      {"a first line that is told apart before it ends", "HTTP/1.1 4", "", "", true, "HTTP/1.1 4", {}, true},
      {"OK alone is no greeting", "OK\n", "", "", true, "OK", {}, false},
      {"a greeting not yet whole is no failure", "OK MP", "", "", false, "", {}, true},
      {"a reply that stops in a line", "OK MPD 0.23.5\n", "status\n", "state: pl", false, "", {}, true},
      {"a reply of whole lines without its end", "OK MPD 0.23.5\n", "status\n", "state: play\n", false, "", {},
       true},
      {"a request whose reply has not begun", "OK MPD 0.23.5\n", "status\n", "", false, "", {}, true},
      {"OK and ACK count only as lines of their own", "OK MPD 0.23.5\n", "currentsong\n",
       "Title: OK\nArtist: ACK [1@0] {x} y\nOKAY\n", false, "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    Open(2048);
    state_.timeout = 1;
    const lirvo::WireMark mark = lirvo::MarkWire();
    server_.Write(c.greeting);
    ASSERT_GE(Receive(), 1);
    if (!c.request.empty()) {
      ASSERT_EQ(SendText(connection_, c.request.data(), static_cast<int>(c.request.size()), 0),
                static_cast<int>(c.request.size()));
      EXPECT_EQ(server_.Read(c.request.size()), c.request);
      if (!c.reply.empty()) {
        server_.Write(c.reply);
        const std::int32_t expected = static_cast<std::int32_t>(c.greeting.size() + c.reply.size());
        while (state_.available < expected) ASSERT_GE(Receive(), 1);
      }
    }
    const lirvo::WireSeen seen = lirvo::WireSeenSince(mark);
    EXPECT_TRUE(seen.exchanged);
    EXPECT_EQ(seen.notMpd, c.notMpd);
    EXPECT_EQ(seen.firstLine, c.firstLine);
    EXPECT_EQ(seen.errorLines, c.errorLines);
    EXPECT_EQ(seen.unfinished, c.unfinished);
    EXPECT_FALSE(seen.cut || seen.noAnswer || seen.tooLarge);
    EXPECT_EQ(lirvo::WireEventsSince(mark), c.notMpd || !c.errorLines.empty());
  }
}

// Each reply of the shared table, fed to the host's notes of the wire and to the plug-in's
// scanner and parser: where it ends, whether it refuses, and whether a status has its
// state must read the same on both sides of the seam. Regression: the notes took an
// error line to begin with "ACK ", so a status answered by a bare "ACK" was named as a
// reply that had not ended; and no "OK\r" ended a reply.
TEST_F(Receiving, TheWireNotesReadEveryLineAsThePluginsParserDoes) {
  for (const wire_lines::ReplyRow& row : wire_lines::kReplyRows) {
    SCOPED_TRACE(row.label);
    const std::string request = row.request;
    const bool status = request == "status\n";

    ReplyScanner scanner;
    const std::size_t end = scanner.ScanToReplyEnd(row.reply.data(), row.reply.size(), false);
    EXPECT_EQ(end != 0, row.ends) << "the plug-in's scanner";
    EXPECT_EQ(end != 0 && scanner.Refused(), row.refused) << "the plug-in's scanner";
    if (row.ends && !row.refused) {
      const ParsedReplies parsed = ParseReplies(row.reply.data(), end);
      EXPECT_EQ(parsed.Has(KeyState), row.hasState) << "the plug-in's parser";
      if (row.hasState) {
        EXPECT_EQ(std::string(parsed.Key(KeyState).data, parsed.Key(KeyState).length), "play");
      }
    }

    // Whole, and a byte at a time: the notes read a line the same however it is cut.
    for (const std::size_t piece : {row.reply.size(), std::size_t{1}}) {
      SCOPED_TRACE(piece == 1 ? "a byte at a time" : "whole");
      Greeted();
      const lirvo::WireMark mark = lirvo::MarkWire();
      ASSERT_EQ(SendText(connection_, request.data(), static_cast<int>(request.size()), 0),
                static_cast<int>(request.size()));
      EXPECT_EQ(server_.Read(request.size()), request);
      for (std::size_t at = 0; at < row.reply.size(); at += piece) {
        server_.Write(row.reply.substr(at, piece));
        ReceiveAfterGreeting(std::min(at + piece, row.reply.size()));
      }
      const lirvo::WireSeen seen = lirvo::WireSeenSince(mark);
      EXPECT_EQ(!seen.unfinished, row.ends) << "the host's notes";
      EXPECT_EQ(seen.errorLines, row.refused ? std::vector<std::string>{row.errorLine} : std::vector<std::string>{})
          << "the host's notes";
      const bool outOfStep = status && row.ends && !row.refused && !row.hasState;
      EXPECT_EQ(seen.outOfStep, outOfStep ? "a status reply without a state" : "") << "the host's notes";
    }
  }
}

// A server that needs no password refuses every password, and the replies that follow
// the refusal show that it stopped nothing; the refusal of a request the exchange could
// not go on without is the last one, answered by no reply after it.
TEST_F(Receiving, TheWireTellsWhichRefusalTheExchangeStoppedAt) {
  const std::string password = "ACK [3@0] {password} incorrect password";
  const std::string status = "ACK [4@0] {status} you don't have permission for \"status\"";
  const std::string next = "ACK [4@0] {next} you don't have permission for \"next\"";
  const struct {
    const char* label;
    std::string requests;
    std::string replies;
    std::vector<std::string> errorLines;
    std::optional<std::size_t> stoppedAt;
  } rows[] = {
      {"a refused password that the status followed", "password \"x\"\nstatus\n", password + "\nstate: play\nOK\n",
       {password}, std::nullopt},
      {"a refused password, then the status refused", "password \"x\"\nstatus\n", password + "\n" + status + "\n",
       {password, status}, 1},
      {"a refused command, then the status refused", "next\nstatus\n", next + "\n" + status + "\n", {next, status}, 1},
      {"a refused command, then a whole poll", "next\nstatus\ncurrentsong\n",
       next + "\nstate: play\nOK\nfile: a.flac\nOK\n", {next}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Greeted();
    const lirvo::WireMark mark = lirvo::MarkWire();
    SendText(connection_, row.requests.data(), static_cast<int>(row.requests.size()), 0);
    server_.Write(row.replies);
    ReceiveAfterGreeting(row.replies.size());
    const lirvo::WireSeen seen = lirvo::WireSeenSince(mark);
    EXPECT_EQ(seen.errorLines, row.errorLines);
    EXPECT_EQ(seen.stoppedAt, row.stoppedAt);
    EXPECT_FALSE(seen.unfinished);
  }
}

// Outside idle, a server sends nothing that no request asked for: bytes that come when no
// reply is owed are out of step, whenever they come and however few.
TEST_F(Receiving, BytesThatComeWhenNoReplyIsOwedAreOutOfStep) {
  const struct {
    const char* label;
    std::string request;  // sent once the greeting is in
    std::string first;    // the server's answer, received first
    std::string later;    // bytes that come after it, in a receive of their own
    bool outOfStep;
  } rows[] = {
      {"a line after the reply, in the same receive", "status\n", "state: play\nOK\nvolume: 99\n", "", true},
      {"a line after the reply, later", "status\n", "state: play\nOK\n", "volume: 99\n", true},
      {"one byte after the reply, later", "status\n", "state: play\nOK\n", "x", true},
      {"a line after the greeting, before any request", "", "", "volume: 99\n", true},
      {"a reply owed, in pieces", "status\n", "state: pl", "ay\nOK\n", false},
      {"two replies owed, in one receive", "status\ncurrentsong\n", "state: play\nOK\nfile: a.flac\nOK\n", "",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Greeted();
    const lirvo::WireMark mark = lirvo::MarkWire();
    SendText(connection_, row.request.data(), static_cast<int>(row.request.size()), 0);
    std::size_t expected = 0;
    for (const std::string& bytes : {row.first, row.later}) {
      if (bytes.empty()) continue;
      server_.Write(bytes);
      expected += bytes.size();
      ReceiveAfterGreeting(expected);
    }
    const lirvo::WireSeen seen = lirvo::WireSeenSince(mark);
    EXPECT_EQ(seen.outOfStep, row.outOfStep ? "bytes that no request asked for" : "");
    EXPECT_EQ(lirvo::WireEventsSince(mark), row.outOfStep);
  }
}

// No server of the protocol sends a NUL byte, and the plug-in fails a poll that meets one
// wherever it stands: the notes must see it there too, also where no line has ended.
TEST_F(Receiving, ANulByteIsNotedWhereverItStands) {
  const struct {
    const char* label;
    std::string reply;
  } rows[] = {
      {"in a title", std::string("Title: So\0ng\nOK\n", 15)},
      {"at the start of a line", std::string("\0state: play\nOK\n", 17)},
      {"just before the closing OK", std::string("file: a.flac\n\0OK\n", 18)},
      {"in a line not yet ended", std::string("Title: a\0", 9)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Greeted();
    SendText(connection_, "currentsong\n", 12, 0);
    const lirvo::WireMark mark = lirvo::MarkWire();
    EXPECT_FALSE(lirvo::WireSeenSince(mark).nulByte);
    server_.Write(row.reply);
    ReceiveAfterGreeting(row.reply.size());
    EXPECT_TRUE(lirvo::WireSeenSince(mark).nulByte);
    EXPECT_TRUE(lirvo::WireEventsSince(mark));
  }
}

TEST_F(Receiving, OnlyWhatCameSinceTheMarkIsTold) {
  server_.Write("OK MPD 0.23.5\nACK [5@0] {x} unknown command \"x\"\n");
  SendText(connection_, "x\n", 2, 0);
  while (state_.available < 47) ASSERT_GE(Receive(), 1);

  lirvo::WireMark mark = lirvo::MarkWire();
  lirvo::WireSeen seen = lirvo::WireSeenSince(mark);
  EXPECT_TRUE(seen.errorLines.empty()) << "the error line came before the mark";
  EXPECT_FALSE(seen.exchanged || seen.unfinished);

  state_.timeout = 1;
  EXPECT_EQ(Receive(), 0);
  seen = lirvo::WireSeenSince(mark);
  EXPECT_TRUE(seen.noAnswer);
  EXPECT_FALSE(seen.cut);

  mark = lirvo::MarkWire();
  server_.Hangup();
  EXPECT_EQ(Receive(), -1);
  seen = lirvo::WireSeenSince(mark);
  EXPECT_TRUE(seen.cut);
  EXPECT_FALSE(seen.noAnswer) << "the silence was before this mark";
}

TEST_F(Receiving, AWaitThatRunsOutInsideAReplyIsAReplyThatDidNotEnd) {
  // Regression: a server that had sent part of the status and then a byte every few
  // seconds was named "did not answer in time" or "had not ended" by when its byte fell
  // against the poll's last whole second.
  // The poll's last look, with less than a second left, waits for nothing: finding
  // nothing there, it has not waited for the server, who may still be answering.
  const struct {
    const char* label;
    std::string part;
    int wait;
  } rows[] = {
      {"a line of the reply, then silence", "volume: 80\n", 1},
      {"part of a line, then silence", "vol", 1},
      {"a look that waits for nothing, before any byte of the reply", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Greeted();
    SendText(connection_, "status\n", 7, 0);
    if (!row.part.empty()) {
      server_.Write(row.part);
      ReceiveAfterGreeting(row.part.size());
    }
    const lirvo::WireMark mark = lirvo::MarkWire();
    state_.timeout = row.wait;
    EXPECT_EQ(Receive(), 0);
    const lirvo::WireSeen seen = lirvo::WireSeenSince(mark);
    EXPECT_FALSE(seen.noAnswer) << "the server did answer";
    EXPECT_TRUE(seen.unfinished);
  }
}

TEST_F(Receiving, AReplyOwedWhenTheConnectionClosesIsStillSeenUnfinished) {
  // The player's reconnect may close the connection before the tracker reads the wire.
  server_.Write("OK MPD 0.23.5\n");
  ASSERT_GE(Receive(), 1);
  const lirvo::WireMark mark = lirvo::MarkWire();
  SendText(connection_, "status\n", 7, 0);
  server_.Write("state: pl");
  ASSERT_GE(Receive(), 1);
  EXPECT_EQ(CloseNetHandle(buffer_), 0);
  EXPECT_EQ(CloseNetHandle(connection_), 0);
  buffer_ = nullptr;
  connection_ = nullptr;
  EXPECT_TRUE(lirvo::WireSeenSince(mark).unfinished);
}

}  // namespace
