// Whole polls against a model MPD server (model_server.h) over a wire that misbehaves
// as the input says (model_network.h), with every outcome held against the model's
// truth: a report must be the model's song and numbers at one instant of its call, a
// failure must have a cause that the model or the wire produced, a poll must keep its
// bound, commands go out once and in order, the password is the one set, and once
// nothing misbehaves any more a report comes within one reconnect and one poll.
//
// The input is a list of records separated by '|'. A record's first byte picks the step
// (a byte that names none picks one by its value; a record of nothing but line ends is
// skipped, so that a file may end with one) and the rest is its payload:
//   tracker and host  I init, D deinit, c check, s status, i info, n name, C<code> a
//                     command, W run the workers, O/B/T fail the next open, receive
//                     buffer or thread start, P<text> apply a password, H<text> apply
//                     a server, +<ms> let time pass
//   the model         > next, < previous, E clear the queue, A<row> add songs, Y play,
//                     U pause, S stop, V<n> volume (V none, V- as -1), K<0|1|2><text> a
//                     new password and what is allowed without it, R<version> restart
//   slipped in        u<row> an unasked line, 0<offset> a NUL byte, L a reply too large,
//                     g<row> no greeting on the next connection, r CR LF line ends
//   the next receive  . plain, ~ nothing, d<ms> late, /<bytes> split, t<ms> trickle the
//                     rest of the call, f fail, x cut, z<s> the program pauses
// Steps of the model, the wire and the next receive that follow a tracker call happen
// during its poll: each receive takes them up to and including the next receive step,
// so "i|.|>|." changes the song between the status and the current song.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "mpd/commands.h"
#include "mpd/connection.h"
#include "mpd/poll.h"
#include "mpd/server_settings.h"
#include "options/options_ids.h"
#include "tests/fakehost/fake_host.h"
#include "tests/fakehost/plugin_harness.h"
#include "tests/fuzz/model_network.h"
#include "tests/fuzz/model_server.h"
#include "tests/fuzz/plugin_checks.h"
#include "tracker/player.h"
#include "lirvo/records.h"

namespace {

using fakehost::FakeHost;
using fakehost::Host;
using fuzzchecks::Broken;
using fuzzchecks::Require;
using model::milliseconds;

enum class Kind { Tracker, Wire, Receive };

struct StepRow {
  char op;
  Kind kind;
};

constexpr StepRow kSteps[] = {
    {'I', Kind::Tracker}, {'D', Kind::Tracker}, {'c', Kind::Tracker}, {'s', Kind::Tracker}, {'i', Kind::Tracker},
    {'n', Kind::Tracker}, {'C', Kind::Tracker}, {'W', Kind::Tracker}, {'O', Kind::Tracker}, {'B', Kind::Tracker},
    {'T', Kind::Tracker}, {'P', Kind::Tracker}, {'H', Kind::Tracker}, {'+', Kind::Tracker},
    {'>', Kind::Wire},    {'<', Kind::Wire},    {'E', Kind::Wire},    {'A', Kind::Wire},    {'Y', Kind::Wire},
    {'U', Kind::Wire},    {'S', Kind::Wire},    {'V', Kind::Wire},    {'K', Kind::Wire},    {'R', Kind::Wire},
    {'u', Kind::Wire},    {'0', Kind::Wire},    {'L', Kind::Wire},    {'g', Kind::Wire},    {'r', Kind::Wire},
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
// an error.
constexpr std::string_view kUnasked[] = {
    "OK\n", "changed: player\nOK\n", "changed: mixer\nchanged: player\nOK\n", "changed: player\n",
    "ACK [5@0] {} unknown command \"noidle\"\n",
};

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

// A tracker record as the tracker hands it over: every byte set, so that a write the
// plug-in should not have made shows.
TrackInfo Untouched() {
  TrackInfo record;
  std::memset(&record, 0xA5, sizeof record);
  return record;
}

bool SameBytes(const TrackInfo& a, const TrackInfo& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool TrackerBytesKept(const TrackInfo& record) {
  const TrackInfo untouched = Untouched();
  return std::memcmp(record.trackerOwned32, untouched.trackerOwned32, sizeof record.trackerOwned32) == 0 &&
         std::memcmp(record.trackerOwned64, untouched.trackerOwned64, sizeof record.trackerOwned64) == 0 &&
         std::memcmp(record.trackerOwned80, untouched.trackerOwned80, sizeof record.trackerOwned80) == 0 &&
         std::memcmp(record.trackerOwned168, untouched.trackerOwned168, sizeof record.trackerOwned168) == 0 &&
         std::memcmp(record.trackerOwned188, untouched.trackerOwned188, sizeof record.trackerOwned188) == 0;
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

enum class Handler { Check, Status, Info };
enum class Outcome { NotConnected, Failed, Succeeded };

class Scenario {
 public:
  Scenario(std::string_view input, CDlgBase* dialog)
      : records_(input),
        dialog_(dialog),
        server_(Host().Now()),
        network_(
            server_, [this](model::TimePoint now) { WireStepsOfReceive(now); },
            [](const std::string& what) { fuzzchecks::BrokenInsideHost(what); }) {
    Host().ServeBy(&network_);
    fuzzchecks::SetStepsPrinter([this] { PrintSteps(); });
  }
  ~Scenario() {
    Host().ServeBy(nullptr);
    fuzzchecks::SetStepsPrinter(nullptr);
  }

  void Run() {
    const StepRow* row;
    while (records_.Peek(&row)) {
      const char op = row->op;
      const Kind kind = row->kind;
      const std::string_view payload = records_.Take();
      if (kind == Kind::Tracker) {
        TrackerStep(op, payload);
      } else {
        WireStep(op, payload, Host().Now());
      }
      fuzzchecks::CheckHandles();
    }
    CalmAndReport();
  }

 private:
  // ---- The steps.

  void TrackerStep(char op, std::string_view payload) {
    FakeHost& host = Host();
    switch (op) {
      case 'I': Require(onPlayerInit(0, 0) == 0, "an init result"); break;
      case 'D': Require(onPlayerDeinit(0, 0) == 0, "a deinit result"); break;
      case 'c': Call(Handler::Check); break;
      case 's': Call(Handler::Status); break;
      case 'i': Call(Handler::Info); break;
      case 'n': Require(onPlayerGetName(0, 0) == 0, "a name result"); break;
      case 'C': Command(static_cast<std::int32_t>(Number(payload, 2))); break;
      case 'W': fakehost::RunWorkersWithoutPause(); break;
      case 'O': host.FailNextOpen(); break;
      case 'B': host.FailNextReceiveBuffer(); break;
      case 'T': host.FailNextWorkerStart(); break;
      case 'P': {
        // The page holds a C text: what is typed ends at a NUL.
        const std::string_view typed = payload.substr(0, payload.find('\0'));
        host.SetFieldText(dialog_, kPasswordControlId, fakehost::ToWide(typed));
        dialog_->onDialogApply();
        passwordSetting_ = fakehost::ToNarrow(fakehost::ToWide(typed));
        network_.SetPasswordSetting(passwordSetting_);
        break;
      }
      case 'H':
        host.SetFieldText(dialog_, kServerControlId, fakehost::ToWide(payload));
        dialog_->onDialogApply();
        break;
      case '+': host.AdvanceClock(milliseconds(Number(payload, 1000))); break;
    }
  }

  // Called at the start of every receive: the input's steps of the model and the wire
  // up to and including the next receive step, which shapes this receive.
  void WireStepsOfReceive(model::TimePoint now) {
    const StepRow* row;
    while (records_.Peek(&row) && row->kind != Kind::Tracker) {
      const char op = row->op;
      const Kind kind = row->kind;
      WireStep(op, records_.Take(), now);
      if (kind == Kind::Receive) return;
    }
  }

  void WireStep(char op, std::string_view payload, model::TimePoint now) {
    using model::Shape;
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

  // ---- Tracker calls and what they must show.

  Outcome Call(Handler handler) {
    FakeHost& host = Host();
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
    network_.BeginCall(passwordSetting_);
    TrackInfo record = Untouched();
    std::int32_t result = 0;
    bool failed = false;
    switch (handler) {
      case Handler::Check:
        result = onPlayerCheck(0, 0);
        failed = result == kCheckFailed;
        break;
      case Handler::Status:
        result = onPlayerGetStatus(0, 0);
        failed = result == kRequestFailed;
        break;
      case Handler::Info:
        result = onPlayerGetInfo(reinterpret_cast<std::uintptr_t>(&record), 0);
        failed = result == kRequestFailed;
        break;
    }
    const model::PollRecord poll = network_.EndCall();
    const model::TimePoint to = host.Now();

    if (!installed) {
      Require(result == kNotConnected, "a call without a connection answers other than not connected");
      Require(SameBytes(record, Untouched()), "a call without a connection wrote the tracker's record");
      Require(poll.receives == 0, "a call without a connection received");
      return Outcome::NotConnected;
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
    if (failed) {
      Require(SameBytes(record, Untouched()), "a failed call wrote the tracker's record");
      Require(stateAfter == stateBefore, "a failed call changed the play state");
      const std::string taint = network_.Taint(name);
      // Out of time: every receive waited the whole seconds left, so less than one is
      // left, and the poll gives up only after a receive that brought nothing or after
      // its last look, which waits for nothing; bytes that came are never given up on.
      const bool outOfTime = used > kPollTimeout - std::chrono::seconds(1) &&
                             (!poll.lastBroughtBytes || poll.lastWait == milliseconds(0));
      const bool churn = server_.SongChangesSince(firstState) >= kMaxSongAttempts;
      if (!awaiting && poll.reasons.empty() && taint.empty() && !outOfTime && !churn) {
        Broken("a poll failed after " + std::to_string(used.count()) + " ms though nothing on the wire or in the model gave it a cause");
      }
      return Outcome::Failed;
    }
    Require(!awaiting, "a poll succeeded on a connection that awaits its reconnect");
    Require(!poll.nulDelivered, "a poll succeeded though a NUL byte came");
    switch (handler) {
      case Handler::Check: Require(result == kConnected, "a good check answers other than connected"); break;
      case Handler::Status: Require(result == stateAfter, "a status answers other than the play state"); break;
      case Handler::Info:
        Require(result == kInfoDelivered, "an info answers other than delivered");
        Require(TrackerBytesKept(record), "an info wrote the tracker's own bytes");
        break;
    }
    model::Report seen;
    if (handler == Handler::Info) {
      seen = ReportOf(record, stateAfter);
      fakehost::ReleaseTrackTexts(record);
    } else {
      std::lock_guard guard(connectionLock);
      seen = ReportOf(snapshot, stateAfter);
    }
    const std::string_view version = network_.GreetedVersion(name);
    std::vector<std::string> versions = {model::CutUtf8(version, sizeof versionKept - 1)};
    // The poll that took the greeting may show the version as it came, up to the
    // longest value kept.
    if (!network_.HadGoodPoll(name)) versions.push_back(model::CutUtf8(version, 255));
    const std::string mismatch = server_.Mismatch(seen, firstState, from, to, versions);
    if (!mismatch.empty()) {
      Broken("a report that is true of no instant of its call:\n" + model::Describe(seen) +
             "the model's nearest truth, " + mismatch);
    }
    network_.MarkGoodPoll(name);
    lastState_ = stateAfter;
    return Outcome::Succeeded;
  }

  void Command(std::int32_t code) {
    FakeHost& host = Host();
    std::string name;
    {
      std::lock_guard guard(connectionLock);
      if (connection != nullptr) name = host.NameOf(connection);
    }
    const std::size_t before = network_.Lines(name).size();
    Require(SendCommand(0, code) == 0, "a command result");
    const std::vector<std::string>& lines = network_.Lines(name);
    if (name.empty() || code < CommandPrevious || code > CommandNext) {
      Require(lines.size() == before, "a command that goes nowhere sent a line");
      return;
    }
    static constexpr const char* kLines[] = {"previous", nullptr, "pause 1", "stop", "next"};
    const std::string expected =
        code == CommandPlayPause ? (lastState_ == PlayStatePaused ? "pause 0" : "play") : kLines[code - 1];
    if (lines.size() != before + 1 || lines.back() != expected) {
      Broken("command " + std::to_string(code) + " should send \"" + expected + "\" once; the server got " +
             std::to_string(lines.size() - before) + " lines" + (lines.empty() ? "" : ", the last \"" + lines.back() + "\""));
    }
  }

  // Once nothing misbehaves any more, a report comes within one reconnect: at most one
  // poll fails (on what the old connection still holds), and the next one is true.
  void CalmAndReport() {
    FakeHost& host = Host();
    network_.Calm();
    host.StopFailing();
    fakehost::RunWorkersWithoutPause();
    int failures = 0;
    for (int call = 0; call < 4; ++call) {
      const Outcome outcome = Call(Handler::Info);
      fuzzchecks::CheckHandles();
      if (outcome == Outcome::Succeeded) return;
      if (outcome == Outcome::Failed) ++failures;
      Require(failures <= 1, "a second poll failed after the network and the model stopped misbehaving");
      fakehost::RunWorkersWithoutPause();
    }
    Broken("no report came after the network and the model stopped misbehaving");
  }

  void PrintSteps() const {
    std::fprintf(stderr, "what went over the wire lately:\n%s", network_.Notes().c_str());
    std::fprintf(stderr, "steps that led here, as an input of this target (save them as FILE and replay with\n"
                         "build-fuzz/tests/fuzz/fuzz_model FILE); the calm end runs after the last of them:\n");
    const std::string& trace = records_.Trace();
    std::fprintf(stderr, "----\n");
    std::fwrite(trace.data(), 1, trace.size(), stderr);
    std::fprintf(stderr, "\n----\n");
  }

  Records records_;
  CDlgBase* dialog_;
  model::Server server_;
  model::Network network_;
  std::string passwordSetting_;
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
