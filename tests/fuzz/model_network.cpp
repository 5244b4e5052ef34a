/*
 * Plays the server's end of every connection in memory and checks what the plug-in sends over it.
 * Opened sets up a wire with a greeting, LineSent judges each request line and queues the server's
 * answer as pending bytes, and Receive hands those bytes out in the portions and at the times the
 * scripted shapes ask for. BeginCall and EndCall bracket one poll, whose events gather in poll_,
 * while lasting damage to a connection is kept as text in the wire's taint. Broken rules are
 * reported through finding_, which is given the reason as text.
 */
#include "tests/fuzz/model_network.h"

#include <algorithm>
#include <utility>

namespace model {
namespace {

// What a peer that is no MPD server says first.
constexpr std::string_view kNoGreetings[] = {
    "HTTP/1.1 400 Bad Request\n", "SSH-2.0-OpenSSH_9.2p1\n", "OK\n", "ACK [5@0] {} not now\n", "OK MPC 0.23.5\n",
};

// The line the poll must never take for its own reply: about 1.1 MiB, past what the
// host lets a receive buffer hold.
constexpr std::size_t kOversizeLine = (1 << 20) + 100000;

// A password counts from three bytes up and without line ends, so "ab" is neither owed nor
// accepted.
bool Eligible(std::string_view password) {
  return password.size() >= 3 && password.find_first_of("\r\n") == std::string_view::npos;
}

// The one argument of a request line as the server's tokenizer reads it: a quoted
// string in which a backslash takes the next byte as it stands, or a bare word. False
// when the line holds anything else.
bool ReadArgument(std::string_view rest, std::string* argument) {
  argument->clear();
  if (rest.empty()) return false;
  if (rest[0] != '"') {
    for (char byte : rest) {
      if (byte == ' ' || byte == '\t' || byte == '"' || byte == '\\' || static_cast<unsigned char>(byte) < 0x20) {
        return false;
      }
    }
    *argument = std::string(rest);
    // A bare word may hold no blank, quote, backslash or control byte, and at least one byte,
    // since an empty rest was refused above.
    return true;
  }
  // Starts past the opening quote. The text "a\"b" between quotes gives a"b, because the escaped
  // quote does not end the string.
  for (std::size_t at = 1; at < rest.size(); ++at) {
    if (rest[at] == '\\') {
      if (++at == rest.size()) return false;
      *argument += rest[at];
    } else if (rest[at] == '"') {
      // The closing quote must be the last byte; anything after it would be a second argument.
      return at + 1 == rest.size();
    } else {
      *argument += rest[at];
    }
  }
  return false;
}

// With crlf set, "OK\n" goes out as the four bytes "OK\r\n".
std::string WithLineEnds(std::string text, bool crlf) {
  if (!crlf) return text;
  std::string converted;
  for (char byte : text) {
    if (byte == '\n') converted += '\r';
    converted += byte;
  }
  return converted;
}

}  // namespace

Network::Network(Server& server, WireSteps wireSteps, Finding finding)
    : server_(server), wireSteps_(std::move(wireSteps)), finding_(std::move(finding)) {}

// Creates the wire on first use. The const queries look it up with find instead, so asking about
// an unknown connection adds nothing.
Network::Wire& Network::WireOf(const std::string& connection) { return wires_[connection]; }

// Bytes queue behind those not yet received, in the line ends chosen when the connection opened. A
// cut wire takes nothing more.
void Network::Write(Wire& wire, std::string reply) {
  if (wire.cut) return;
  wire.pending += WithLineEnds(std::move(reply), wire.crlf);
}

void Network::Unasked(std::string_view lines) {
  auto found = wires_.find(newest_);
  if (found == wires_.end() || found->second.cut || found->second.closedInOrder) return;
  Wire& wire = found->second;
  Write(wire, std::string(lines));
  wire.taint += "unasked lines; ";
  // Bytes keep their order, so making the unasked lines available at once also makes available
  // every reply queued before them.
  Arrive(wire);
}

// arrived counts the bytes at the front of pending that the next receive gets without waiting,
// whatever its shape.
void Network::Arrive(Wire& wire) { wire.arrived = wire.pending.size(); }

void Network::NulByte(std::size_t offset) {
  auto found = wires_.find(newest_);
  if (found == wires_.end() || found->second.cut) return;
  std::string& pending = found->second.pending;
  // An offset past the end is brought back to it: with 10 bytes pending, 50 appends the NUL.
  pending.insert(std::min(offset, pending.size()), 1, '\0');
  found->second.taint += "a NUL byte; ";
}

// Pending bytes are lost with the connection: Receive tests cut before it looks at them.
void Network::DropAll() {
  for (auto& [name, wire] : wires_) {
    if (wire.cut) continue;
    wire.cut = true;
    wire.taint += "the server restarted; ";
  }
}

// Unlike a cut, an orderly close lets the bytes already queued be received first; Receive fails
// only once pending is empty.
void Network::CloseInOrder() {
  auto found = wires_.find(newest_);
  if (found == wires_.end() || found->second.cut || found->second.closedInOrder) return;
  found->second.closedInOrder = true;
  found->second.taint += "the server closed the connection; ";
}

// Receive and Sending pass over their scripts while calm_ is set, but oversize_ and noGreeting_
// are used without asking it, so they have to be cleared here.
void Network::Calm() {
  calm_ = true;
  shapes_.clear();
  sendShapes_.clear();
  trickle_.reset();
  oversize_ = false;
  noGreeting_ = -1;
  server_.SetPassword("", Permission::All);
}

// Keeps the password as it stands when the poll begins, since the setting may have changed after
// the connection opened. The poll's time is not counted from here but from its first receive.
void Network::BeginCall(std::string password) {
  inCall_ = true;
  poll_ = PollRecord{};
  passwordAtCall_ = std::move(password);
}

PollRecord Network::EndCall() {
  inCall_ = false;
  // Whatever is still on its way when a poll ends counts as arrived for the next one. A trickle
  // lasts no longer than the poll.
  for (auto& [name, wire] : wires_) Arrive(wire);
  trickle_.reset();
  return poll_;
}

std::string Network::Taint(const std::string& connection) const {
  auto found = wires_.find(connection);
  return found != wires_.end() ? found->second.taint : std::string();
}

std::string_view Network::GreetedVersion(const std::string& connection) const {
  auto found = wires_.find(connection);
  return VersionAlone(VersionText(found != wires_.end() ? found->second.version : 0));
}

bool Network::HadGoodPoll(const std::string& connection) const {
  auto found = wires_.find(connection);
  return found != wires_.end() && found->second.goodPoll;
}

void Network::MarkGoodPoll(const std::string& connection) { WireOf(connection).goodPoll = true; }



// Line ends, version, permission and password setting are copied into the wire, so changing them
// later affects only connections opened afterwards.
void Network::Opened(const std::string& connection, TimePoint) {
  Wire& wire = WireOf(connection);
  newest_ = connection;
  wire.crlf = crlf_;
  wire.version = server_.Version();
  wire.permission = server_.WithoutPassword();
  wire.passwordAtOpen = passwordSetting_;
  // Serves one connection and is then reset. The modulo lets any number that is not negative pick
  // a line: 7 % 5 is 2, which gives "OK\n".
  if (noGreeting_ >= 0) {
    wire.greetingIsMpd = false;
    wire.taint += "no MPD greeting; ";
    Write(wire, std::string(kNoGreetings[static_cast<std::size_t>(noGreeting_) % std::size(kNoGreetings)]));
    noGreeting_ = -1;
  } else {
    Write(wire, server_.Greeting());
  }
}

// A password line belongs inside a poll, at most once per connection and before its first status.
// A finding does not end the method, so the line still reaches the server model.
void Network::CheckPassword(Wire& wire, std::string_view line) {
  if (!inCall_) finding_("a password line sent outside a poll");
  if (wire.passwordSent) finding_("a second password line on one connection");
  if (wire.statusSent) finding_("a password line sent after the connection's first status");
  wire.passwordSent = true;
  std::string password;
  if (!ReadArgument(line.substr(std::string_view("password ").size()), &password)) {
    finding_("a password line the server cannot read as one argument: " + std::string(line));
  }
  // Either the password at opening or the one at the start of the poll is accepted, because the
  // options may change between the two.
  const bool asOpened = password == wire.passwordAtOpen && Eligible(wire.passwordAtOpen);
  const bool asCalled = password == passwordAtCall_ && Eligible(passwordAtCall_);
  if (!asOpened && !asCalled) {
    finding_("the password sent is \"" + password + "\", but it was \"" + wire.passwordAtOpen +
             "\" when the connection opened and \"" + passwordAtCall_ + "\" when the poll began");
  }
  std::string reply;
  wire.permission = server_.Password(password, wire.permission, &reply);
  Write(wire, std::move(reply));
}

// A missing password is a finding only if both settings were eligible. Opened with "secret" and
// polled after the field was emptied, a connection may go without one.
void Network::CheckPasswordOwed(const Wire& wire) {
  if (wire.passwordSent || wire.statusSent) return;
  if (Eligible(wire.passwordAtOpen) && Eligible(passwordAtCall_)) {
    finding_("the first status of a connection went out without the password \"" + passwordAtCall_ + "\"");
  }
}

void Network::Note(const std::string& connection, std::string_view what, std::string_view bytes) {
  // The last few hundred events are enough to follow a finding; a reply too large is cut.
  constexpr std::size_t kNotes = 400;
  constexpr std::size_t kNoteBytes = 300;
  if (notes_.size() == kNotes) notes_.pop_front();
  std::string note = connection + " " + std::string(what) + " ";
  for (char byte : bytes.substr(0, kNoteBytes)) {
    if (byte == '\n') {
      note += "\\n";
    } else if (static_cast<unsigned char>(byte) < 0x20) {
      // A carriage return, 13, becomes \x0d: high half 0, low half 13. Bytes from 0x80 up are kept
      // as they are.
      note += "\\x" + std::string(1, "0123456789abcdef"[(byte >> 4) & 15]) + "0123456789abcdef"[byte & 15];
    } else {
      note += byte;
    }
  }
  if (bytes.size() > kNoteBytes) note += "... (" + std::to_string(bytes.size()) + " bytes)";
  notes_.push_back(std::move(note));
}

std::string Network::Notes() const {
  std::string text;
  for (const std::string& note : notes_) text += "  " + note + "\n";
  return text;
}

void Network::LineSent(const std::string& connection, std::string_view line, TimePoint now) {
  Note(connection, "sent", line);
  Wire& wire = WireOf(connection);
  // A server that has closed answers nothing, so the line is noted but neither judged nor replied
  // to.
  if (wire.closedInOrder) return;
  // Sending raises the flag when part of a line got through. It covers one line, so it is cleared
  // as it is read, and the checks below are skipped.
  if (std::exchange(wire.lineCutShort, false)) {
    // Two requests run together are none the server knows.
    Write(wire, server_.Command(line, wire.permission, now));
    return;
  }
  // The server closes the connection on a line that does not begin with a lower-case
  // letter, without a word.
  if (line.empty() || line[0] < 'a' || line[0] > 'z') finding_("a request line that the server would close on");
  // Without a space, find gives npos and the minimum takes the whole line, so "status" is its own
  // command.
  const std::string_view command = line.substr(0, std::min(line.find(' '), line.size()));
  if (command == "password") {
    CheckPassword(wire, line);
    return;
  }
  if (command == "status" || command == "currentsong") {
    if (!inCall_) finding_("a " + std::string(command) + " sent outside a poll");
    if (line != command) finding_("a request with arguments it does not take: " + std::string(line));
    if (command == "status") {
      // Has to come before statusSent is set, or the check would return at once and never report.
      CheckPasswordOwed(wire);
      wire.statusSent = true;
    }
    std::string reply =
        command == "status" ? server_.Status(wire.permission, now) : server_.CurrentSong(wire.permission);
    // A refusal leaves oversize_ set, so the large line waits for the next reply that succeeds.
    if (reply.compare(0, 3, "ACK") == 0) {
      poll_.reasons += "the server refused a " + std::string(command) + "; ";
    } else if (oversize_) {
      // The long line goes in before the closing "OK\n", three bytes, so the reply stays well
      // formed and is only too large.
      reply.insert(reply.size() - 3, "comment: " + std::string(kOversizeLine, 'z') + "\n");
      wire.taint += "a reply too large; ";
      oversize_ = false;
    }
    Write(wire, std::move(reply));
    return;
  }
  if (inCall_) finding_("a playback command sent during a poll: " + std::string(line));
  Write(wire, server_.Command(line, wire.permission, now));
}

// Returns how many bytes got through, or -1 on failure. Each send uses up one shape, and a send
// without one goes through whole.
int Network::Sending(const std::string& connection, std::string_view bytes, TimePoint) {
  if (inCall_) ++poll_.sends;
  Wire& wire = WireOf(connection);
  // Each line feed stands for one request and so one reply: "status\ncurrentsong\n" adds two.
  wire.repliesOwed += static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n'));
  if (calm_ || sendShapes_.empty()) return static_cast<int>(bytes.size());
  const SendShape shape = sendShapes_.front();
  sendShapes_.pop_front();
  if (shape.kind == SendShape::Kind::Fail) {
    // A send fails on a connection that broke: nothing more comes on it either.
    Note(connection, "send failed:", bytes);
    wire.cut = true;
    wire.taint += "a send failed; ";
    if (inCall_) {
      poll_.sendFailed = true;
      poll_.reasons += "a send failed; ";
    }
    return -1;
  }
  // At least one byte is held back: for the 7 bytes of "status\n", a shape of 100 lets 6 through.
  const std::size_t reached = std::min(shape.bytes, bytes.size() - 1);
  Note(connection, "send cut short after " + std::to_string(reached) + " bytes:", bytes);
  wire.taint += "a send fell short; ";
  if (inCall_) poll_.reasons += "a send fell short; ";
  if (reached > 0 && bytes.substr(0, reached).find('\n') == std::string_view::npos) wire.lineCutShort = true;
  return static_cast<int>(reached);
}

// Judged as the host and the plug-in read lines: the first one of a connection may be
// told from a greeting before it has ended, every later one that begins "ACK" is an
// error line, and a line that begins when every reply owed has come was never asked
// for. Lines are kept only as far as a finding needs them.
void Network::NoteDelivered(Wire& wire, std::string_view bytes) {
  constexpr std::size_t kLineKept = 512;
  constexpr std::string_view kGreeting = "OK MPD ";
  for (std::size_t begin = 0; begin < bytes.size();) {
    // Tested only at a line's first byte, as a line may be spread over several receives and
    // replies may come to be owed in between.
    if (!std::exchange(wire.lineBegun, true) && wire.repliesOwed == 0) poll_.unaskedDelivered = true;
    const std::size_t feed = bytes.find('\n', begin);
    const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed;
    // The inner minimum keeps the subtraction from wrapping. With 500 bytes kept, 12 more are
    // added and the rest of the line is passed over.
    wire.line += bytes.substr(begin, std::min(end - begin, kLineKept - std::min(kLineKept, wire.line.size())));
    begin = end;
    const bool whole = feed != std::string_view::npos;
    std::string line = wire.line;
    if (whole && !line.empty() && line.back() == '\r') line.pop_back();
    if (!wire.firstLineDone) {
      // Compares only as much as has come: "OK M" may still become a greeting, while a finished
      // "OK" is too short to be one.
      const std::size_t compared = std::min(line.size(), kGreeting.size());
      const bool mayBeGreeting = line.compare(0, compared, kGreeting, 0, compared) == 0 &&
                                 (!whole || line.size() >= kGreeting.size());
      if (!mayBeGreeting) poll_.notMpdLine = line;
    } else if (whole && line.compare(0, 3, "ACK") == 0) {
      poll_.errorLines.push_back(line);
    }
    // The unfinished line stays in the wire and goes on with the next receive's bytes.
    if (!whole) break;
    // The first line, a plain "OK" and an "ACK" line each end a reply; a line such as "state:
    // play" does not.
    const bool replyEnd = !wire.firstLineDone || line == "OK" || line.compare(0, 3, "ACK") == 0;
    if (replyEnd && wire.repliesOwed > 0) --wire.repliesOwed;
    wire.firstLineDone = true;
    wire.line.clear();
    wire.lineBegun = false;
    ++begin;
  }
}

fakehost::Arrival Network::Receive(const std::string& connection, milliseconds wait, TimePoint now) {
  using fakehost::Arrival;
  if (!inCall_) finding_("a receive outside a tracker call");
  // Runs before the wire is looked at, so what it changes already counts for this receive.
  wireSteps_(now);
  Wire& wire = WireOf(connection);

  if (!poll_.firstWait) poll_.firstWait = now;
  // The poll has five seconds from its first receive, pauses left out. At 3200 ms with 1000 ms
  // paused, 2200 are used and a wait may ask for at most 2800.
  const milliseconds used = std::chrono::duration_cast<milliseconds>(now - *poll_.firstWait) - poll_.paused;
  if (wait > std::chrono::seconds(5) - used) {
    finding_("a receive asks to wait " + std::to_string(wait.count()) + " ms with " +
             std::to_string((std::chrono::seconds(5) - used).count()) + " ms of the poll left");
  }
  ++poll_.receives;

  model::Shape shape;
  bool trickled = false;
  if (!calm_ && !shapes_.empty()) {
    shape = shapes_.front();
    shapes_.pop_front();
  } else if (!calm_ && trickle_) {
    // Once the scripted shapes run out, a trickle brings one byte per receive, each after the same
    // delay.
    shape = model::Shape{model::Shape::Kind::Delay, *trickle_, 1};
    trickled = true;
  }

  Arrival arrival;
  arrival.spent = wait;
  std::size_t deliver = 0;
  if (wire.cut || (wire.closedInOrder && wire.pending.empty())) {
    arrival.kind = Arrival::Kind::Failure;
    arrival.spent = milliseconds(0);
    poll_.receiveFailed = true;
    if (wire.closedInOrder) poll_.reasons += "the server closed the connection; ";
  } else {
    switch (shape.kind) {
      case model::Shape::Kind::Plain: deliver = wire.pending.size(); break;
      case model::Shape::Kind::Nothing: break;
      case model::Shape::Kind::Delay:
        if (wire.pending.empty()) break;
        if (shape.time > wait) {
          // Still on their way: what is left of the delay comes before the next receive's bytes.
          shape.time -= wait;
          // A delay of 700 ms met by a wait of 300 goes back with 400 left. A trickle's shape is
          // built anew each time, so putting it back would queue it as a scripted one.
          if (!trickled) shapes_.push_front(shape);
          break;
        }
        arrival.spent = shape.time;
        // A shape of zero bytes means everything pending.
        deliver = shape.bytes > 0 ? std::min(shape.bytes, wire.pending.size()) : wire.pending.size();
        break;
      case model::Shape::Kind::Split: deliver = std::min(std::max<std::size_t>(shape.bytes, 1), wire.pending.size()); break;
      case model::Shape::Kind::Fail:
        // Only this receive fails: the wire stays open with its pending bytes, so the reason goes
        // to the poll and not into the taint.
        poll_.reasons += "a receive failed; ";
        poll_.receiveFailed = true;
        arrival.kind = Arrival::Kind::Failure;
        arrival.spent = milliseconds(0);
        break;
      case model::Shape::Kind::Cut:
        wire.cut = true;
        wire.taint += "the connection was cut; ";
        poll_.receiveFailed = true;
        arrival.kind = Arrival::Kind::Failure;
        arrival.spent = milliseconds(0);
        break;
      case model::Shape::Kind::Pause:
        // The program stopped while it waited: it comes back far past its wait, and
        // whatever was on its way has come.
        deliver = wire.pending.size();
        arrival.spent = wait + shape.time;
        // The whole time away is taken off the poll's count, the wait included.
        poll_.paused += arrival.spent;
        break;
    }
  }
  if (arrival.kind != Arrival::Kind::Failure) {
    // What has come is there for any receive, however the rest is on its way.
    if (wire.arrived > deliver) {
      deliver = wire.arrived;
      if (shape.kind != model::Shape::Kind::Pause) arrival.spent = milliseconds(0);
    }
    // deliver is at least arrived by now, so this leaves zero: the arrived bytes are at the front
    // and go out first.
    wire.arrived -= std::min(wire.arrived, deliver);
    if (deliver > 0) {
      // Plain and split bytes come without a wait; a delay or a pause has already set its own
      // time.
      if (shape.kind != model::Shape::Kind::Delay && shape.kind != model::Shape::Kind::Pause) {
        arrival.spent = milliseconds(0);
      }
      arrival.kind = Arrival::Kind::Bytes;
      arrival.bytes = wire.pending.substr(0, deliver);
      wire.pending.erase(0, deliver);
      if (arrival.bytes.find('\0') != std::string::npos) poll_.nulDelivered = true;
      NoteDelivered(wire, arrival.bytes);
    } else {
      arrival.kind = Arrival::Kind::Nothing;
      // A receive that does not wait is only a look, so finding nothing then is not recorded.
      if (wait > milliseconds(0)) poll_.nothingCame = true;
    }
  }
  poll_.lastReturn = now + arrival.spent;
  poll_.lastWait = wait;
  poll_.lastBroughtBytes = arrival.kind == Arrival::Kind::Bytes;
  // Indexed by the arrival's kind, so the order must match the enum: bytes, nothing, failure.
  static constexpr const char* kKinds[] = {"got", "got nothing", "failed"};
  Note(connection,
       "waits " + std::to_string(wait.count()) + " ms, " + kKinds[static_cast<int>(arrival.kind)] + " after " +
           std::to_string(arrival.spent.count()) + " ms:",
       arrival.bytes);
  return arrival;
}

}  // namespace model
