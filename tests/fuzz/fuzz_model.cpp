// Whole polls against a model MPD server (model_server.h) over a wire that misbehaves
// as the input says (model_network.h), made as the stand-in tracker makes them (its
// ticks, its commands and the live view's space key) and by direct calls of the
// handlers, with every outcome held against the model's truth: a report must be the
// model's song and numbers at one instant of its call, a failure must have a cause that
// the model or the wire produced, and the tracker must name it for what the wire showed;
// a poll must keep its bound, commands go out once and in order, the password is the one
// set, the plug-in connects where its page says, and once nothing misbehaves any more a
// tick reports within one reconnect. A run may instead end as it stands, whatever a
// failed or partial poll left for the unload.
//
// The input is a list of records separated by '|'. A record's first byte picks the step
// (a byte that names none picks one by its value; a record of nothing but line ends is
// skipped, so that a file may end with one) and the rest is its payload:
//   tracker and host  I init (the tracker's start the first time), D deinit, c check,
//                     s status, i info, n name, k a tick of the tracker, m the live
//                     view's space key, C<code> a command through the tracker, w the
//                     tracker's restart of the player, W run the workers, O/B/T fail the
//                     next open, receive buffer or thread start, h the next open hangs
//                     until its time-out while the view ticks, P<text> apply a password,
//                     H<text> apply a server, p<number> apply a port, +<ms> let time
//                     pass, $ end the run here, as it stands
//   the model         > next, < previous, E clear the queue, A<row> add songs, Y play,
//                     U pause, S stop, V<n> volume (V none, V- as -1), K<0|1|2><text> a
//                     new password and what is allowed without it, R<version> restart
//   slipped in        u<row> an unasked line (between tracker calls: come before the
//                     next one), 0<offset> a NUL byte, L a reply too large, g<row> no
//                     greeting on the next connection, r CR LF line ends, q the server
//                     closes the newest connection in order
//   the next send     F fails, e<bytes> lets only its first bytes through
//   the next receive  . plain, ~ nothing, d<ms> late, /<bytes> split, t<ms> trickle the
//                     rest of the call, f fail, x cut, z<s> the program pauses
// Steps of the model, the wire and the next send or receive that follow a tracker call
// happen during its poll: each receive takes them up to and including the next receive
// step, so "i|.|>|." changes the song between the status and the current song.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mpd/commands.h"
#include "mpd/connection.h"
#include "mpd/poll.h"
#include "mpd/server_settings.h"
#include "options/options_ids.h"
#include "platform/lirvo/tracker.h"
#include "tests/fakehost/fake_host.h"
#include "tests/fakehost/plugin_harness.h"
#include "tests/fuzz/model_network.h"
#include "tests/fuzz/model_server.h"
#include "tests/fuzz/plugin_checks.h"
#include "tests/fuzz/runtime_notes.h"
#include "tracker/player.h"
#include "lirvo/records.h"

namespace {

using fakehost::FakeHost;
using fakehost::Host;
using fuzzchecks::Broken;
using fuzzchecks::Require;
using lirvo::FailureKind;
using model::milliseconds;

enum class Kind { Tracker, Wire, Receive, End };

struct StepRow {
  char op;
  Kind kind;
};

constexpr StepRow kSteps[] = {
    {'I', Kind::Tracker}, {'D', Kind::Tracker}, {'c', Kind::Tracker}, {'s', Kind::Tracker}, {'i', Kind::Tracker},
    {'n', Kind::Tracker}, {'k', Kind::Tracker}, {'m', Kind::Tracker}, {'C', Kind::Tracker}, {'w', Kind::Tracker},
    {'W', Kind::Tracker}, {'O', Kind::Tracker}, {'B', Kind::Tracker}, {'T', Kind::Tracker}, {'h', Kind::Tracker},
    {'P', Kind::Tracker}, {'H', Kind::Tracker}, {'p', Kind::Tracker}, {'+', Kind::Tracker}, {'$', Kind::End},
    {'>', Kind::Wire},    {'<', Kind::Wire},    {'E', Kind::Wire},    {'A', Kind::Wire},    {'Y', Kind::Wire},
    {'U', Kind::Wire},    {'S', Kind::Wire},    {'V', Kind::Wire},    {'K', Kind::Wire},    {'R', Kind::Wire},
    {'u', Kind::Wire},    {'0', Kind::Wire},    {'L', Kind::Wire},    {'g', Kind::Wire},    {'r', Kind::Wire},
    {'q', Kind::Wire},    {'F', Kind::Wire},    {'e', Kind::Wire},
    {'.', Kind::Receive}, {'~', Kind::Receive}, {'d', Kind::Receive}, {'/', Kind::Receive}, {'t', Kind::Receive},
    {'f', Kind::Receive}, {'x', Kind::Receive}, {'z', Kind::Receive},
};

const StepRow& RowOf(char op) {
  for (const StepRow& row : kSteps) {
    if (row.op == op) return row;
  }
  return kSteps[static_cast<unsigned char>(op) % std::size(kSteps)];
}

// Lines a peer may send that nobody asked for: what idle would bring, a stray end line,
// an error, and a value that would be read as the next status reply's own.
constexpr std::string_view kUnasked[] = {
    "OK\n", "changed: player\nOK\n", "changed: mixer\nchanged: player\nOK\n", "changed: player\n",
    "ACK [5@0] {} unknown command \"noidle\"\n", "volume: 99\n",
};

// The line each code the tracker sends puts on the wire, and the line instead while the
// last poll found the server paused.
struct CommandLineSent {
  CommandCode code;
  std::string_view line;
  std::string_view lineWhenPaused;
};
constexpr CommandLineSent kCommandLinesSent[] = {
    {CommandPrevious, "previous", {}}, {CommandPlayPause, "play", "pause 0"}, {CommandPause, "pause 1", {}},
    {CommandStop, "stop", {}},         {CommandNext, "next", {}},
};
static_assert(CoversTrackerCommands(kCommandLinesSent), "a line for each code the tracker sends");

// The decimal number a payload begins with, or fallback.
long Number(std::string_view payload, long fallback) {
  long number = 0;
  std::size_t at = 0;
  for (; at < payload.size() && at < 9 && payload[at] >= '0' && payload[at] <= '9'; ++at) {
    number = number * 10 + (payload[at] - '0');
  }
  return at == 0 ? fallback : number;
}

// The records of one input, read once, front to back, by the top level and by the
// receives of each poll alike. What has been read is the trace a finding prints.
class Records {
 public:
  explicit Records(std::string_view input) : input_(input) {}

  // The next record's row, without taking it; false at the end.
  bool Peek(const StepRow** row) {
    SkipBlank();
    if (at_ >= input_.size()) return false;
    *row = &RowOf(input_[at_]);
    return true;
  }
  std::string_view Take() {
    SkipBlank();
    std::size_t end = input_.find('|', at_);
    if (end == std::string_view::npos) end = input_.size();
    const std::string_view record = input_.substr(at_, end - at_);
    at_ = end + 1;
    if (!trace_.empty()) trace_ += '|';
    trace_ += RowOf(record[0]).op;
    trace_ += record.substr(1);
    return record.substr(1);
  }
  const std::string& Trace() const { return trace_; }

 private:
  void SkipBlank() {
    while (at_ < input_.size()) {
      std::size_t end = input_.find('|', at_);
      if (end == std::string_view::npos) end = input_.size();
      const std::string_view record = input_.substr(at_, end - at_);
      if (record.find_first_not_of("\r\n") != std::string_view::npos) return;
      at_ = end + 1;
    }
  }

  std::string_view input_;
  std::size_t at_ = 0;
  std::string trace_;
};

// A tracker record as a tracker that never looked at it hands it over: every byte set,
// so that a write the plug-in should not have made shows.
TrackInfo Untouched() {
  TrackInfo record;
  std::memset(&record, 0xA5, sizeof record);
  return record;
}

bool SameBytes(const TrackInfo& a, const TrackInfo& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool TrackerBytesKept(const TrackInfo& before, const TrackInfo& after) {
  return std::memcmp(before.trackerOwned32, after.trackerOwned32, sizeof after.trackerOwned32) == 0 &&
         std::memcmp(before.trackerOwned64, after.trackerOwned64, sizeof after.trackerOwned64) == 0 &&
         std::memcmp(before.trackerOwned80, after.trackerOwned80, sizeof after.trackerOwned80) == 0 &&
         std::memcmp(before.trackerOwned168, after.trackerOwned168, sizeof after.trackerOwned168) == 0 &&
         std::memcmp(before.trackerOwned188, after.trackerOwned188, sizeof after.trackerOwned188) == 0;
}

model::Report ReportOf(const TrackInfo& record, std::int32_t state) {
  model::Report report;
  report.artist = fakehost::Narrow(record.artist);
  report.title = fakehost::Narrow(record.title);
  report.album = fakehost::Narrow(record.album);
  report.genre = fakehost::Narrow(record.genre);
  report.year = fakehost::Narrow(record.year);
  report.fileName = fakehost::Narrow(record.fileName);
  report.playerVersion = fakehost::Narrow(record.playerVersion);
  report.bitrate = record.bitrate;
  report.sampleRate = record.sampleRate;
  report.trackNumber = record.trackNumber;
  report.totalTime = record.totalTime;
  report.position = record.position;
  report.volume = record.volume;
  report.playState = state;
  return report;
}

// What a tick shows of the track, as the program reads it from the tracker.
model::Report ReportOf(const lirvo::NowPlaying& now) {
  model::Report report;
  report.artist = now.Text(&TrackInfo::artist);
  report.title = now.Text(&TrackInfo::title);
  report.album = now.Text(&TrackInfo::album);
  report.genre = now.Text(&TrackInfo::genre);
  report.year = now.Text(&TrackInfo::year);
  report.fileName = now.Text(&TrackInfo::fileName);
  report.playerVersion = now.Text(&TrackInfo::playerVersion);
  report.bitrate = now.numbers.bitrate;
  report.sampleRate = now.numbers.sampleRate;
  report.trackNumber = now.numbers.trackNumber;
  report.totalTime = now.numbers.totalTime;
  report.position = now.numbers.position;
  report.volume = now.numbers.volume;
  report.playState = now.state;
  return report;
}

const char* KindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::None: return "none";
    case FailureKind::NotMpd: return "not MPD";
    case FailureKind::NulByte: return "a NUL byte";
    case FailureKind::OutOfStep: return "out of step";
    case FailureKind::TooLarge: return "too large";
    case FailureKind::Cut: return "cut";
    case FailureKind::NoAnswer: return "no answer";
    case FailureKind::Refused: return "refused";
    case FailureKind::Unfinished: return "unfinished";
    case FailureKind::SongKeptChanging: return "the song kept changing";
    case FailureKind::StateKeptChanging: return "the state kept changing";
    case FailureKind::Unexplained: return "unexplained";
  }
  return "?";
}

enum class Handler { Check, Status, Info };
enum class Outcome { NotConnected, Failed, Succeeded };

// What one handler call met and answered, for the checks of the tick that made it.
struct CallSeen {
  Handler handler = Handler::Check;
  std::int32_t result = 0;
  Outcome outcome = Outcome::NotConnected;
  model::PollRecord poll;
  std::string taint;  // of the connection it polled
  bool outOfTime = false;
  bool churned = false;  // the song changed under every ask
  model::Report report;  // what an info delivered
};

class Scenario {
 public:
  Scenario(std::string_view input, CDlgBase* dialog)
      : records_(input),
        dialog_(dialog),
        server_(Host().Now()),
        network_(
            server_, [this](model::TimePoint now) { WireStepsOfReceive(now); },
            [](const std::string& what) { fuzzchecks::BrokenInsideHost(what); }) {
    FakeHost& host = Host();
    host.ServeBy(&network_);
    host.WatchWireBy(&notes_);
    fuzzchecks::SetStepsPrinter([this] { PrintSteps(); });
    current_ = this;
    portSetting_ = static_cast<std::uint16_t>(host.FieldNumber(dialog_, kPortControlId).value_or(-1));
    serverSetting_ = fakehost::ToNarrow(host.FieldText(dialog_, kServerControlId).value_or(fakehost::WideString()));
    RegisterWithTheTracker();
  }
  ~Scenario() {
    Host().ServeBy(nullptr);
    Host().WatchWireBy(nullptr);
    fuzzchecks::SetStepsPrinter(nullptr);
    current_ = nullptr;
  }

  void Run() {
    const StepRow* row;
    bool endsAsItStands = false;
    while (!endsAsItStands && records_.Peek(&row)) {
      const char op = row->op;
      const Kind kind = row->kind;
      const std::string_view payload = records_.Take();
      switch (kind) {
        case Kind::Tracker: TrackerStep(op, payload); break;
        case Kind::Wire:
        case Kind::Receive: WireStep(op, payload, Host().Now()); break;
        case Kind::End: endsAsItStands = true; break;
      }
      AfterStep();
    }
    if (!endsAsItStands) CalmAndReport();
    // The program's end: the tracker lets the player go, then the host unloads it.
    tracker_.Stop();
  }

 private:
  // ---- The player as the tracker has it: the plug-in's registration, with handlers that
  // call the plug-in's and check each call as a direct one is checked.

  void RegisterWithTheTracker() {
    tracker_.Provide();
    bool registered = false;
    for (const fakehost::ServiceCall& call : Host().ServiceCalls()) {
      if (call.name != kPlayerService || call.first != kRegisterPlayerOperation) continue;
      Require(call.record.size() == sizeof player_, "a registration of another size");
      std::memcpy(&player_, call.record.data(), sizeof player_);
      registered = true;
    }
    Require(registered, "the plug-in registered no player");
    PlayerRegistration checked = player_;
    checked.init = [](std::uintptr_t first, std::int32_t second) { return current_->player_.init(first, second); };
    checked.deinit = [](std::uintptr_t first, std::int32_t second) { return current_->player_.deinit(first, second); };
    checked.check = [](std::uintptr_t, std::int32_t) { return current_->TrackerCall(Handler::Check, nullptr); };
    checked.status = [](std::uintptr_t, std::int32_t) { return current_->TrackerCall(Handler::Status, nullptr); };
    checked.info = [](std::uintptr_t first, std::int32_t) {
      return current_->TrackerCall(Handler::Info, reinterpret_cast<TrackInfo*>(first));
    };
    checked.command = [](std::uintptr_t, std::int32_t code) { return current_->Command(code); };
    Require(lirvo::Tracker::Service(kRegisterPlayerOperation, reinterpret_cast<EventValue>(&checked)) == 1,
            "the tracker refused the player");
  }

  std::int32_t TrackerCall(Handler handler, TrackInfo* record) {
    tickCalls_.push_back(Call(handler, record));
    return tickCalls_.back().result;
  }

  // ---- The steps.

  void TrackerStep(char op, std::string_view payload) {
    FakeHost& host = Host();
    switch (op) {
      case 'I':
        if (!trackerStarted_) {
          trackerStarted_ = true;
          tracker_.Start();
        } else {
          Require(player_.init(0, 0) == 0, "an init result");
        }
        break;
      case 'D': Require(player_.deinit(0, 0) == 0, "a deinit result"); break;
      case 'c': Call(Handler::Check, nullptr); break;
      case 's': Call(Handler::Status, nullptr); break;
      case 'i': {
        TrackInfo record = Untouched();
        if (Call(Handler::Info, &record).outcome == Outcome::Succeeded) fakehost::ReleaseTrackTexts(record);
        break;
      }
      case 'n': Require(player_.getName(0, 0) == 0, "a name result"); break;
      case 'k': Tick(); break;
      case 'm': SpaceKey(); break;
      case 'C': tracker_.Command(static_cast<std::int32_t>(Number(payload, 2))); break;
      case 'w':
        tracker_.Restart();
        if (trackerStarted_) lastTickState_ = PlayStateNone;
        break;
      case 'W': fakehost::RunWorkersWithoutPause(); break;
      case 'O': host.FailNextOpen(); break;
      case 'B': host.FailNextReceiveBuffer(); break;
      case 'T': host.FailNextWorkerStart(); break;
      case 'h':
        host.FailNextOpen();
        host.OnNextOpenConnection([this] { DuringAHangingOpen(); });
        break;
      case 'P': {
        // The page holds a C text: what is typed ends at a NUL.
        const std::string_view typed = payload.substr(0, payload.find('\0'));
        host.SetFieldText(dialog_, kPasswordControlId, fakehost::ToWide(typed));
        dialog_->onDialogApply();
        passwordSetting_ = fakehost::ToNarrow(fakehost::ToWide(typed));
        network_.SetPasswordSetting(passwordSetting_);
        break;
      }
      case 'H': {
        const std::string_view typed = payload.substr(0, payload.find('\0'));
        host.SetFieldText(dialog_, kServerControlId, fakehost::ToWide(typed));
        dialog_->onDialogApply();
        serverSetting_ = fakehost::ToNarrow(fakehost::ToWide(typed));
        break;
      }
      case 'p': {
        const bool negative = !payload.empty() && payload[0] == '-';
        const int typed = static_cast<int>(Number(payload.substr(negative ? 1 : 0), 6600)) * (negative ? -1 : 1);
        host.SetFieldNumber(dialog_, kPortControlId, typed);
        dialog_->onDialogApply();
        // A number field is stored and used as its low 16 bits.
        portSetting_ = static_cast<std::uint16_t>(typed);
        break;
      }
      case '+': host.AdvanceClock(milliseconds(Number(payload, 1000))); break;
    }
  }

  // Called at the start of every receive: the input's steps of the model and the wire
  // up to and including the next receive step, which shapes this receive.
  void WireStepsOfReceive(model::TimePoint now) {
    const StepRow* row;
    while (records_.Peek(&row) && (row->kind == Kind::Wire || row->kind == Kind::Receive)) {
      const char op = row->op;
      const Kind kind = row->kind;
      WireStep(op, records_.Take(), now);
      if (kind == Kind::Receive) return;
    }
  }

  void WireStep(char op, std::string_view payload, model::TimePoint now) {
    using model::Shape;
    using model::SendShape;
    const long number = Number(payload, -1);
    switch (op) {
      case '>': server_.Next(now); break;
      case '<': server_.Previous(now); break;
      case 'E': server_.Clear(now); break;
      case 'A': server_.Add(static_cast<int>(number < 0 ? 0 : number), 1 + static_cast<int>(payload.size() % 3), now); break;
      case 'Y': server_.PlayOn(now); break;
      case 'U': server_.PauseOn(now); break;
      case 'S': server_.Stop(now); break;
      case 'V':
        if (payload.empty()) {
          server_.SetVolume(model::VolumeForm::Missing, 0, now);
        } else if (payload[0] == '-') {
          server_.SetVolume(model::VolumeForm::MinusOne, 0, now);
        } else {
          server_.SetVolume(model::VolumeForm::Number, static_cast<int>(number < 0 ? 0 : number), now);
        }
        break;
      case 'K': {
        const int allowed = payload.empty() ? 0 : (static_cast<unsigned char>(payload[0]) - '0' + 30) % 3;
        server_.SetPassword(std::string(payload.substr(payload.empty() ? 0 : 1)), static_cast<model::Permission>(allowed));
        break;
      }
      case 'R':
        network_.DropAll();
        if (number >= 0) server_.SetVersion(static_cast<int>(number));
        break;
      case 'u': network_.Unasked(kUnasked[static_cast<std::size_t>(number < 0 ? 0 : number) % std::size(kUnasked)]); break;
      case '0': network_.NulByte(static_cast<std::size_t>(number < 0 ? 0 : number)); break;
      case 'L': network_.OversizeNextReply(); break;
      case 'g': network_.NoGreetingNext(static_cast<int>(number < 0 ? 0 : number)); break;
      case 'r': crlf_ = !crlf_; network_.SetCrLf(crlf_); break;
      case 'q': network_.CloseInOrder(); break;
      case 'F': network_.ShapeSend(SendShape{SendShape::Kind::Fail}); break;
      case 'e': network_.ShapeSend(SendShape{SendShape::Kind::Shorten, static_cast<std::size_t>(number < 0 ? 1 : number)}); break;
      case '.': network_.Shape(Shape{}); break;
      case '~': network_.Shape(Shape{Shape::Kind::Nothing}); break;
      case 'd': network_.Shape(Shape{Shape::Kind::Delay, milliseconds(number < 0 ? 300 : number)}); break;
      case '/': network_.Shape(Shape{Shape::Kind::Split, {}, static_cast<std::size_t>(number < 1 ? 1 : number)}); break;
      // A byte a millisecond at the fastest, so that a trickle meets the poll's deadline.
      case 't': network_.Trickle(milliseconds(number < 1 ? 20 : number)); break;
      case 'f': network_.Shape(Shape{Shape::Kind::Fail}); break;
      case 'x': network_.Shape(Shape{Shape::Kind::Cut}); break;
      // Past the wait by more than a second: that much the program can tell from a slow peer.
      case 'z': network_.Shape(Shape{Shape::Kind::Pause, std::chrono::seconds(2 + (number < 0 ? 4 : number % 8))}); break;
    }
  }

  // After every step: the handles and the host's contracts, and each connection opened
  // since is where the page's settings say.
  void AfterStep() {
    fuzzchecks::CheckHandles();
    const std::vector<fakehost::OpenedConnection> opened = Host().ConnectionRequests();
    for (; openedChecked_ < opened.size(); ++openedChecked_) {
      const fakehost::OpenedConnection& request = opened[openedChecked_];
      if (request.host != serverSetting_ || request.request.port != portSetting_) {
        Broken("a connection opened to \"" + request.host + "\" port " + std::to_string(request.request.port) +
               ", but the page says \"" + serverSetting_ + "\" port " + std::to_string(portSetting_));
      }
    }
  }

  // Inside an open that waits its whole time-out for a server that never answers: the
  // attempt holds no lock meanwhile, so the live view goes on ticking.
  void DuringAHangingOpen() {
    FakeHost& host = Host();
    // Taken and given back at once; held here, every handler would wait out the open.
    const bool free = connectionLock.try_lock();
    if (free) connectionLock.unlock();
    Require(free, "the connection's lock is held while an open waits");
    host.AdvanceClock(std::chrono::seconds(host.ConnectionRequests().back().request.timeout));
    Tick();
  }

  // ---- Handler calls and what they must show.

  CallSeen Call(Handler handler, TrackInfo* record) {
    FakeHost& host = Host();
    CallSeen seen;
    seen.handler = handler;
    bool installed;
    bool awaiting;
    std::string name;
    std::int32_t stateBefore;
    {
      std::lock_guard guard(connectionLock);
      installed = connection != nullptr;
      awaiting = awaitingReconnect;
      if (installed) name = host.NameOf(connection);
      stateBefore = playState;
    }
    const model::TimePoint from = host.Now();
    const std::size_t firstState = server_.States() - 1;
    const TrackInfo before = record != nullptr ? *record : TrackInfo{};
    network_.BeginCall(passwordSetting_);
    bool failed = false;
    switch (handler) {
      case Handler::Check:
        seen.result = player_.check(0, 0);
        failed = seen.result == kCheckFailed;
        break;
      case Handler::Status:
        seen.result = player_.status(0, 0);
        failed = seen.result == kRequestFailed;
        break;
      case Handler::Info:
        seen.result = player_.info(reinterpret_cast<std::uintptr_t>(record), 0);
        failed = seen.result == kRequestFailed;
        break;
    }
    seen.poll = network_.EndCall();
    const model::PollRecord& poll = seen.poll;
    const model::TimePoint to = host.Now();
    const bool recordKept = record == nullptr || SameBytes(*record, before);

    if (!installed) {
      Require(seen.result == kNotConnected, "a call without a connection answers other than not connected");
      Require(recordKept, "a call without a connection wrote the tracker's record");
      Require(poll.receives == 0, "a call without a connection received");
      seen.outcome = Outcome::NotConnected;
      return seen;
    }
    milliseconds used{0};
    if (poll.firstWait) {
      used = std::chrono::duration_cast<milliseconds>(to - *poll.firstWait) - poll.paused;
      if (used > kPollTimeout) Broken("a poll lasted " + std::to_string(used.count()) + " ms from its first wait");
    }
    std::int32_t stateAfter;
    {
      std::lock_guard guard(connectionLock);
      stateAfter = playState;
    }
    seen.taint = network_.Taint(name);
    if (failed) {
      Require(recordKept, "a failed call wrote the tracker's record");
      Require(stateAfter == stateBefore, "a failed call changed the play state");
      // Out of time: every receive waited the whole seconds left, so less than one is
      // left, and the poll gives up only after a receive that brought nothing or after
      // its last look, which waits for nothing; bytes that came are never given up on.
      seen.outOfTime = used > kPollTimeout - std::chrono::seconds(1) &&
                       (!poll.lastBroughtBytes || poll.lastWait == milliseconds(0));
      seen.churned = server_.SongChangesSince(firstState) >= kMaxSongAttempts;
      if (!awaiting && poll.reasons.empty() && seen.taint.empty() && !seen.outOfTime && !seen.churned) {
        Broken("a poll failed after " + std::to_string(used.count()) + " ms though nothing on the wire or in the model gave it a cause");
      }
      seen.outcome = Outcome::Failed;
      return seen;
    }
    Require(!awaiting, "a poll succeeded on a connection that awaits its reconnect");
    Require(!poll.nulDelivered, "a poll succeeded though a NUL byte came");
    Require(!poll.unaskedDelivered, "a poll succeeded though bytes came that nobody asked for");
    switch (handler) {
      case Handler::Check: Require(seen.result == kConnected, "a good check answers other than connected"); break;
      case Handler::Status: Require(seen.result == stateAfter, "a status answers other than the play state"); break;
      case Handler::Info:
        Require(seen.result == kInfoDelivered, "an info answers other than delivered");
        Require(TrackerBytesKept(before, *record), "an info wrote the tracker's own bytes");
        break;
    }
    if (handler == Handler::Info) {
      seen.report = ReportOf(*record, stateAfter);
    } else {
      std::lock_guard guard(connectionLock);
      seen.report = ReportOf(snapshot, stateAfter);
    }
    const std::string_view version = network_.GreetedVersion(name);
    std::vector<std::string> versions = {model::CutUtf8(version, sizeof versionKept - 1)};
    // The poll that took the greeting may show the version as it came, up to the
    // longest value kept.
    if (!network_.HadGoodPoll(name)) versions.push_back(model::CutUtf8(version, 255));
    const std::string mismatch = server_.Mismatch(seen.report, firstState, from, to, versions);
    if (!mismatch.empty()) {
      Broken("a report that is true of no instant of its call:\n" + model::Describe(seen.report) +
             "the model's nearest truth, " + mismatch);
    }
    network_.MarkGoodPoll(name);
    lastState_ = stateAfter;
    seen.outcome = Outcome::Succeeded;
    return seen;
  }

  std::int32_t Command(std::int32_t code) {
    FakeHost& host = Host();
    std::string name;
    {
      std::lock_guard guard(connectionLock);
      if (connection != nullptr) name = host.NameOf(connection);
    }
    commandsGiven_.push_back(code);
    const std::size_t before = host.SentRecords().size();
    const std::int32_t result = player_.command(0, code);
    Require(result == 0, "a command result");
    const std::vector<fakehost::SentText> sent = host.SentRecords();
    const auto row = std::find_if(std::begin(kCommandLinesSent), std::end(kCommandLinesSent),
                                  [code](const CommandLineSent& line) { return line.code == code; });
    if (name.empty() || row == std::end(kCommandLinesSent)) {
      Require(sent.size() == before, "a command that goes nowhere sent a line");
      return result;
    }
    const std::string_view line =
        !row->lineWhenPaused.empty() && lastState_ == PlayStatePaused ? row->lineWhenPaused : row->line;
    const std::string expected = std::string(line) + "\n";
    if (sent.size() != before + 1 || sent.back().connection != name || sent.back().bytes != expected) {
      Broken("command " + std::to_string(code) + " should send \"" + std::string(line) + "\" once on " + name +
             "; it sent " + std::to_string(sent.size() - before) + " lines" +
             (sent.size() == before ? "" : ", the last \"" + sent.back().bytes + "\" on " + sent.back().connection));
    }
    return result;
  }

  // ---- The tracker's ticks and what the program is shown of them.

  lirvo::NowPlaying Tick() {
    const std::size_t firstState = server_.States() - 1;
    tickCalls_.clear();
    const lirvo::NowPlaying now = tracker_.Tick();
    CheckTick(now, firstState);
    lastTickState_ = now.state;
    return now;
  }

  void CheckTick(const lirvo::NowPlaying& now, std::size_t firstState) {
    Require(!tickCalls_.empty() && tickCalls_.front().handler == Handler::Check, "a tick that did not begin with the check");
    const CallSeen& check = tickCalls_.front();
    Require(now.connected == (check.result == kConnected), "a tick shows connected other than its check answered");
    // Each handler would start an attempt of its own.
    if (check.result != kConnected) Require(tickCalls_.size() == 1, "a tick asked more of a player that is not connected");
    const auto failedCall = std::find_if(tickCalls_.begin(), tickCalls_.end(),
                                         [](const CallSeen& call) { return call.outcome == Outcome::Failed; });
    if (failedCall != tickCalls_.end()) Require(failedCall + 1 == tickCalls_.end(), "a tick went on after a failed call");

    if (now.failure.failed()) {
      Require(!now.trackKnown && ReportOf(now).fileName.empty() && ReportOf(now).title.empty(),
              "a failed tick shows a track");
      if (failedCall != tickCalls_.end()) {
        CheckFailureNamed(now.failure, *failedCall);
      } else {
        Require(now.failure.kind == FailureKind::StateKeptChanging, "a tick failed though no call did");
        Require(server_.States() - 1 > firstState, "a tick gave up on a state and a song that stood still");
      }
      return;
    }
    Require(failedCall == tickCalls_.end(), "a tick shows no failure though a call failed");
    if (!now.trackKnown) return;
    const auto info = std::find_if(tickCalls_.rbegin(), tickCalls_.rend(),
                                   [](const CallSeen& call) { return call.handler == Handler::Info; });
    Require(info != tickCalls_.rend(), "a tick shows a track that no info delivered");
    model::Report shown = ReportOf(now);
    shown.playState = info->report.playState;
    if (model::Describe(shown) != model::Describe(info->report)) {
      Broken("a tick shows other values than its info delivered:\n" + model::Describe(shown) + "delivered:\n" +
             model::Describe(info->report));
    }
    if (!now.Reported()) return;
    Require(tickCalls_.back().handler == Handler::Status && now.state == tickCalls_.back().result,
            "a tick shows another state than its last status answered");
    // What one moment can hold: a song while playing or paused, no rates while stopped.
    const bool playingSomething = now.state == PlayStatePlaying || now.state == PlayStatePaused;
    Require(!playingSomething || !shown.fileName.empty(), "a tick shows a player that plays nothing");
    Require(now.state != PlayStateStopped || (shown.bitrate == 0 && shown.sampleRate == 0 && shown.position == 0),
            "a tick shows a stopped player with a song's rates");
  }

  // A failure is named for what the wire showed during the call that failed: what it
  // showed most plainly (a peer that is no MPD server, a NUL byte) before anything else,
  // and nothing that it did not show.
  void CheckFailureNamed(const lirvo::Failure& failure, const CallSeen& call) {
    const model::PollRecord& poll = call.poll;
    // A call that put nothing on the wire answers as the failed poll before it did.
    if (!poll.Exchanged()) return;
    const std::string named = std::string(KindName(failure.kind)) + " (\"" + failure.words + "\")";
    if (!poll.notMpdLine.empty()) {
      Require(failure.kind == FailureKind::NotMpd, ("a peer that is no MPD server named " + named).c_str());
    } else if (poll.nulDelivered) {
      Require(failure.kind == FailureKind::NulByte, ("a NUL byte named " + named).c_str());
    }
    const auto tainted = [&call](std::string_view what) { return call.taint.find(what) != std::string::npos; };
    bool shown = false;
    switch (failure.kind) {
      case FailureKind::NotMpd: shown = !poll.notMpdLine.empty() && poll.notMpdLine.rfind(failure.words, 0) == 0; break;
      case FailureKind::NulByte: shown = poll.nulDelivered; break;
      // A NUL byte may hide a status reply's state as well.
      case FailureKind::OutOfStep: shown = poll.unaskedDelivered || tainted("unasked") || poll.nulDelivered; break;
      case FailureKind::TooLarge: shown = tainted("too large"); break;
      case FailureKind::Cut: shown = poll.receiveFailed || poll.sendFailed; break;
      case FailureKind::NoAnswer: shown = poll.nothingCame; break;
      case FailureKind::Refused:
        shown = std::find(poll.errorLines.begin(), poll.errorLines.end(), failure.words) != poll.errorLines.end();
        break;
      case FailureKind::Unfinished: shown = !poll.reasons.empty() || !call.taint.empty() || call.outOfTime; break;
      case FailureKind::SongKeptChanging: shown = call.churned; break;
      case FailureKind::StateKeptChanging:
      case FailureKind::Unexplained:
      case FailureKind::None: break;
    }
    if (!shown) {
      Broken("a failed call named " + named + ", which the wire did not show; it met: " + poll.reasons +
             call.taint + (call.outOfTime ? "the poll's time ran out" : ""));
    }
  }

  // The live view's space key pauses while the last tick showed the player playing, and
  // asks for play/pause otherwise.
  void SpaceKey() {
    const CommandCode expected = lastTickState_ == PlayStatePlaying ? CommandPause : CommandPlayPause;
    commandsGiven_.clear();
    tracker_.PlayOrPause();
    if (commandsGiven_.size() != 1 || commandsGiven_[0] != expected) {
      Broken("the space key after a tick that showed state " + std::to_string(lastTickState_) + " should give command " +
             std::to_string(expected) + "; it gave " +
             (commandsGiven_.empty() ? std::string("none") : std::to_string(commandsGiven_.back())));
    }
  }

  // Once nothing misbehaves any more, a tick reports within one reconnect: at most one
  // tick fails (on what the old connection still holds) or finds no connection, and the
  // next one reports.
  void CalmAndReport() {
    FakeHost& host = Host();
    network_.Calm();
    host.StopFailing();
    host.OnNextOpenConnection(nullptr);
    fakehost::RunWorkersWithoutPause();
    AfterStep();
    for (int tick = 0; tick < 2; ++tick) {
      const lirvo::NowPlaying now = Tick();
      AfterStep();
      if (now.Reported()) return;
      fakehost::RunWorkersWithoutPause();
      AfterStep();
    }
    Broken("two ticks in a row showed no report after the network and the model stopped misbehaving");
  }

  void PrintSteps() const {
    std::fprintf(stderr, "what went over the wire lately:\n%s", network_.Notes().c_str());
    std::fprintf(stderr, "steps that led here, as an input of this target (save them as FILE and replay with\n"
                         "build-fuzz/tests/fuzz/fuzz_model FILE); the calm end runs after the last of them\n"
                         "unless that is $:\n");
    const std::string& trace = records_.Trace();
    std::fprintf(stderr, "----\n");
    std::fwrite(trace.data(), 1, trace.size(), stderr);
    std::fprintf(stderr, "\n----\n");
  }

  // The scenario whose checks the tracker's handlers go through; there is one at a time.
  static inline Scenario* current_ = nullptr;

  Records records_;
  CDlgBase* dialog_;
  model::Server server_;
  model::Network network_;
  fuzzchecks::RuntimeNotes notes_;
  lirvo::Tracker tracker_;
  PlayerRegistration player_{};
  bool trackerStarted_ = false;
  std::vector<CallSeen> tickCalls_;
  std::vector<std::int32_t> commandsGiven_;
  std::int32_t lastTickState_ = PlayStateNone;
  std::string passwordSetting_;
  std::string serverSetting_;
  std::uint16_t portSetting_ = 0;
  std::size_t openedChecked_ = 0;
  std::int32_t lastState_ = PlayStateNone;
  bool crlf_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CDlgBase* dialog = fuzzchecks::StartWithOptionsPage();
  {
    Scenario scenario(std::string_view(reinterpret_cast<const char*>(data), size), dialog);
    scenario.Run();
  }
  fuzzchecks::FinishAndCheck();
  return 0;
}
