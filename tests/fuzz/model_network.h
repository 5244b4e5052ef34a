// The wire between the plug-in and the model server, as the fake host's peer: every
// line the plug-in sends reaches the model at once (unless the input fails its send or
// lets only its first bytes through) and is answered from the model's state of that
// moment; every receive gets what the fuzzer's input made of the bytes on their way
// (whole, split, late, trickled, cut, nothing, or after a pause of the program itself),
// and unasked lines (also between polls, when they have come before the next poll
// begins), NUL bytes, a reply too large, a peer that is no MPD server or a server that
// closes the connection in order can be slipped in. It also keeps, for each tracker
// call, what its poll met on the wire, so that the call's outcome, and the name the
// tracker gives a failure, can be judged against it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakehost/fake_host.h"
#include "tests/fuzz/model_server.h"

namespace model {

// What the next receive meets.
struct Shape {
  enum class Kind { Plain, Nothing, Delay, Split, Fail, Cut, Pause };
  Kind kind = Kind::Plain;
  milliseconds time{0};  // Delay: the bytes' delay; Pause: how far past its wait the receive returns
  std::size_t bytes = 0;  // Split: at most this many bytes
};

// What the next send meets.
struct SendShape {
  enum class Kind { Fail, Shorten };
  Kind kind = Kind::Fail;
  std::size_t bytes = 0;  // Shorten: how many bytes reach the server, fewer than were sent
};

// What one tracker call's poll met on the wire.
struct PollRecord {
  std::optional<TimePoint> firstWait;
  TimePoint lastReturn{};
  milliseconds paused{0};  // receives in which the program itself stopped, all of their time
  int receives = 0;
  // The last receive: what it asked to wait, and whether it brought bytes.
  milliseconds lastWait{0};
  bool lastBroughtBytes = false;
  bool nulDelivered = false;
  int sends = 0;
  bool sendFailed = false;
  bool receiveFailed = false;  // a cut, a failure, or the end of a connection closed in order
  bool nothingCame = false;    // a receive that waited had nothing
  // A line began when no reply was owed: the greeting, one for each request line sent,
  // less each reply that came to its end.
  bool unaskedDelivered = false;
  // Error lines that came (line ends taken off), and the first line of a connection, as
  // far as it came, when it is no MPD greeting.
  std::vector<std::string> errorLines;
  std::string notMpdLine;
  std::string reasons;  // what on the wire or in the model may fail this poll alone

  bool Exchanged() const { return receives > 0 || sends > 0; }
};

class Network : public fakehost::Peer {
 public:
  // Called at the start of every receive, before its bytes are decided: the fuzzer's
  // input makes its changes of the model and the wire there.
  using WireSteps = std::function<void(TimePoint now)>;
  // Reports a broken rule; does not return.
  using Finding = std::function<void(const std::string&)>;

  Network(Server& server, WireSteps wireSteps, Finding finding);

  // ---- What the fuzzer's input does to the wire.
  void Shape(model::Shape shape) { shapes_.push_back(shape); }
  // Every receive of the rest of this call gets one byte, after `every`.
  void Trickle(milliseconds every) { trickle_ = every; }
  // The next send fails, and the connection with it, or lets only its first bytes through.
  void ShapeSend(SendShape shape) { sendShapes_.push_back(shape); }
  // Written after whatever is on its way now, on the newest connection, and come at once
  // with all of it: a poll can tell such lines only when they come before its next
  // request, since later they stand in front of that request's reply, as its own lines.
  void Unasked(std::string_view lines);
  // A NUL byte among the bytes on their way, `offset` into them (from the end when
  // past it).
  void NulByte(std::size_t offset);
  // The next reply to status or current song carries a line of more than 1 MiB.
  void OversizeNextReply() { oversize_ = true; }
  // The next connection's first line is no greeting.
  void NoGreetingNext(int kind) { noGreeting_ = kind; }
  // Lines end with CR LF on connections opened from now on.
  void SetCrLf(bool crlf) { crlf_ = crlf; }
  // A restart of the server: every connection is dropped (receives fail from then on).
  void DropAll();
  // The server closes the newest connection in order: what it wrote still comes, then
  // the end of the stream; what is sent to it from then on goes unanswered.
  void CloseInOrder();
  // The network and the model stop misbehaving: nothing more is slipped in, every
  // receive is plain, and whoever connects may read and command.
  void Calm();

  // ---- A tracker call.
  // `password` is the options page's password as it is set when the call begins.
  void BeginCall(std::string password);
  // Between calls every byte on its way comes, as bytes do that a peer writes after a
  // poll's last receive: the next poll may find them before its first request.
  PollRecord EndCall();
  bool InCall() const { return inCall_; }
  // The password set now, which a connection opened now must send.
  void SetPasswordSetting(std::string password) { passwordSetting_ = std::move(password); }

  // ---- What a connection met since it opened.
  // Reasons of its own bytes to fail a poll: slipped-in lines, cuts, no greeting.
  std::string Taint(const std::string& connection) const;
  // The version its greeting said.
  std::string_view GreetedVersion(const std::string& connection) const;
  // Whether a poll on it succeeded before: the first one took its greeting.
  bool HadGoodPoll(const std::string& connection) const;
  void MarkGoodPoll(const std::string& connection);

  // What went over the wire lately, one event a line, for a finding.
  std::string Notes() const;

  // ---- fakehost::Peer.
  void Opened(const std::string& connection, TimePoint now) override;
  void LineSent(const std::string& connection, std::string_view line, TimePoint now) override;
  fakehost::Arrival Receive(const std::string& connection, milliseconds wait, TimePoint now) override;
  int Sending(const std::string& connection, std::string_view bytes, TimePoint now) override;

 private:
  struct Wire {
    std::string pending;  // written by the server and not yet delivered
    std::size_t arrived = 0;  // how much of pending has come: every receive takes it
    bool cut = false;
    bool closedInOrder = false;
    int repliesOwed = 1;  // as the plug-in counts them: the greeting, then one a line sent
    // The server holds the first bytes of a line whose send fell short: the next line it
    // gets is that line's start and the next request run together.
    bool lineCutShort = false;
    std::string line;  // the line being delivered, as far as it has come
    bool lineBegun = false;
    bool firstLineDone = false;
    bool crlf = false;
    bool greetingIsMpd = true;
    int version = 0;
    Permission permission = Permission::All;
    std::string passwordAtOpen;
    bool passwordSent = false;
    bool statusSent = false;
    bool goodPoll = false;
    std::string taint;
  };

  Wire& WireOf(const std::string& connection);
  void Note(const std::string& connection, std::string_view what, std::string_view bytes);
  void Write(Wire& wire, std::string reply);
  void CheckPassword(Wire& wire, std::string_view line);
  void CheckPasswordOwed(const Wire& wire);
  void NoteDelivered(Wire& wire, std::string_view bytes);
  // Everything on its way on the wire has come.
  static void Arrive(Wire& wire);

  Server& server_;
  WireSteps wireSteps_;
  Finding finding_;
  std::map<std::string, Wire> wires_;
  std::string newest_;
  std::deque<model::Shape> shapes_;
  std::deque<SendShape> sendShapes_;
  std::optional<milliseconds> trickle_;
  bool oversize_ = false;
  int noGreeting_ = -1;
  bool crlf_ = false;
  bool calm_ = false;
  std::string passwordSetting_;
  std::string passwordAtCall_;
  bool inCall_ = false;
  PollRecord poll_;
  std::deque<std::string> notes_;
};

}  // namespace model
