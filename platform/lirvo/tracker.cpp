#include "platform/lirvo/tracker.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "host/services.h"
#include "platform/talvane/runtime.h"
#include "wire/lines.h"

namespace lirvo {
namespace {

// The tracker that provided the service; the host's service table holds a plain
// function, so registrations are routed to it through here.
std::atomic<Tracker*> provider{nullptr};

// Takes ownership of one text a player handed over: converted for display, then
// released through the host, whose allocator made it.
std::string TakeText(const WideChar*& text) {
  if (text == nullptr) return {};
  std::string utf8 = talvane::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
  FreeHostMemory(const_cast<WideChar*>(text));
  text = nullptr;
  return utf8;
}

}  // namespace

bool Lasting(const Failure& failure) { return failure.kind == FailureKind::Refused; }

bool RefusesPassword(const std::string& errorLine) { return wire::RefusesPassword(errorLine); }

// When several things were seen, what says most of the peer goes first: a peer that is no
// MPD server, bytes that no server sends, a reply out of step; then what ends an exchange
// outright, a reply too large, a cut, a silence; then the refusal that the exchange
// stopped at, whose cause is a refused password before it.
Failure FailureFrom(const WireSeen& seen, const Failure& lastNamed) {
  if (seen.notMpd) return {FailureKind::NotMpd, seen.firstLine};
  if (seen.nulByte) return {FailureKind::NulByte, {}};
  if (!seen.outOfStep.empty()) return {FailureKind::OutOfStep, seen.outOfStep};
  if (seen.tooLarge) return {FailureKind::TooLarge, {}};
  if (seen.cut) return {FailureKind::Cut, {}};
  if (seen.noAnswer) return {FailureKind::NoAnswer, {}};
  // A refused password that the exchange went on past failed nothing by itself.
  if (seen.stoppedAt && !RefusesPassword(seen.errorLines[*seen.stoppedAt])) {
    for (std::size_t i = 0; i < *seen.stoppedAt; ++i) {
      if (RefusesPassword(seen.errorLines[i])) return {FailureKind::Refused, seen.errorLines[i]};
    }
    return {FailureKind::Refused, seen.errorLines[*seen.stoppedAt]};
  }
  if (seen.unfinished) return {FailureKind::Unfinished, {}};
  // Every exchange went through and ended, yet the poll failed: the song changed between
  // the status and the current song each time it was asked.
  if (seen.exchanged) return {FailureKind::SongKeptChanging, {}};
  // Not a byte on the wire: the failure is the one seen last.
  return lastNamed.failed() ? lastNamed : Failure{FailureKind::Unexplained, {}};
}

std::size_t NowPlaying::TextIndex(const WideChar* TrackInfo::*field) {
  std::size_t index = 0;
  while (index + 1 < std::size(kTrackTextFields) && kTrackTextFields[index].member != field) ++index;
  return index;
}

const char* StateName(std::int32_t state) {
  switch (state) {
    case PlayStateNone: return "none";
    case PlayStatePlaying: return "playing";
    case PlayStatePaused: return "paused";
    case PlayStateStopped: return "stopped";
    default: return "unknown";
  }
}

Tracker::Tracker() = default;

Tracker::~Tracker() {
  Tracker* self = this;
  provider.compare_exchange_strong(self, nullptr);
}

void Tracker::Provide() {
  provider.store(this);
  talvane::ProvideService(kPlayerService, &Tracker::Service);
}

std::intptr_t Tracker::Service(EventValue operation, EventValue record) {
  Tracker* tracker = provider.load();
  if (tracker == nullptr || operation != kRegisterPlayerOperation || record == 0) return 0;
  // The record lives only for this call: copy it now.
  PlayerRegistration copy;
  std::memcpy(&copy, reinterpret_cast<const void*>(record), sizeof copy);
  return tracker->Register(copy) ? 1 : 0;
}

bool Tracker::Register(const PlayerRegistration& record) {
  // A player whose record lacks a handler could not be driven safely; refuse it.
  const PlayerHandler handlers[] = {record.init, record.deinit, record.check, record.status,
                                    record.getName, record.info, record.command};
  for (PlayerHandler handler : handlers) {
    if (handler == nullptr) return false;
  }
  std::lock_guard hold(lock_);
  // One player per tracker: the first registration stays.
  if (registration_) return false;
  registration_ = record;
  playerName_ = record.name != nullptr ? record.name : "";
  // The player's texts need not outlive the call; nothing keeps pointers to them.
  registration_->name = nullptr;
  registration_->homePage = nullptr;
  registration_->notes = nullptr;
  return true;
}

std::optional<PlayerRegistration> Tracker::Registration() const {
  std::lock_guard hold(lock_);
  return registration_;
}

bool Tracker::HasPlayer() const { return Registration().has_value(); }

std::string Tracker::PlayerName() const {
  std::lock_guard hold(lock_);
  return playerName_;
}

void Tracker::Start() {
  PlayerHandler init = nullptr;
  {
    std::lock_guard hold(lock_);
    if (!registration_ || started_) return;
    started_ = true;
    init = registration_->init;
  }
  init(0, 0);
}

void Tracker::StopCallsAt(std::chrono::steady_clock::time_point when) {
  callsStopAt_.store(when.time_since_epoch().count());
}

bool Tracker::CallsStopped() const {
  const auto stopAt = callsStopAt_.load();
  return stopAt != std::numeric_limits<decltype(stopAt)>::max() &&
         std::chrono::steady_clock::now().time_since_epoch().count() >= stopAt;
}

std::int32_t Tracker::Ask(PlayerHandler handler, std::uintptr_t first, std::int32_t failed, NowPlaying* now) {
  const WireMark mark = MarkWire();
  const std::int32_t answer = handler(first, 0);
  if (answer != failed && !WireEventsSince(mark)) return answer;
  WireSeen seen = WireSeenSince(mark);
  for (std::string& line : seen.errorLines) now->errorLines.push_back(line);
  if (answer == failed) {
    std::lock_guard hold(lock_);
    now->failure = FailureFrom(seen, lastNamed_);
    lastNamed_ = now->failure;
    lastFailure_ = now->failure;
  }
  return answer;
}

Failure Tracker::TakeFailure() {
  std::lock_guard hold(lock_);
  return std::exchange(lastFailure_, Failure{});
}

std::int32_t Tracker::Check(Failure* failure) {
  std::optional<PlayerRegistration> player = Registration();
  if (!player || CallsStopped()) return 0;
  NowPlaying checked;
  const std::int32_t answer = Ask(player->check, 0, kCheckFailed, &checked);
  if (failure != nullptr) *failure = checked.failure;
  return answer;
}

NowPlaying Tracker::Tick() {
  std::optional<PlayerRegistration> player = Registration();
  if (!player) return {};
  NowPlaying now;
  if (CallsStopped()) {
    now.cutShort = true;
    return now;
  }
  const std::int32_t checkResult = Ask(player->check, 0, kCheckFailed, &now);
  if (checkResult != kConnected) {
    now.checkResult = checkResult;
    now.lastAttempt = talvane::LastConnectOutcome();
    std::lock_guard hold(lock_);
    lastState_ = PlayStateNone;
    return now;
  }
  NowPlaying rest = TickAfterCheck(checkResult);
  now.errorLines.insert(now.errorLines.end(), rest.errorLines.begin(), rest.errorLines.end());
  rest.errorLines = std::move(now.errorLines);
  return rest;
}

NowPlaying Tracker::TickAfterCheck(std::int32_t checkResult) {
  NowPlaying now;
  std::optional<PlayerRegistration> player = Registration();
  if (!player) return now;
  now.checkResult = checkResult;
  now.connected = checkResult == kConnected;
  std::int32_t state = 0;
  // A tick whose calls were stopped before its answers agreed shows nothing of them.
  const auto stopped = [&] { return now.cutShort = CallsStopped(); };
  for (int ask = 0; ask <= kMaxTickAsks; ++ask) {
    if (stopped()) break;
    // The status before this ask's info: the first one, or the one after the last info.
    const std::int32_t before = state;
    state = Ask(player->status, 0, kRequestFailed, &now);
    // A failed poll has started the player's reconnect; another would only fail again.
    if (now.failure.failed()) break;
    if (ask > 0 && state == before && OneMoment(state, now)) break;
    if (ask == kMaxTickAsks) {
      now.failure = {FailureKind::StateKeptChanging, {}};
      break;
    }
    if (stopped()) break;
    FetchTrack(player->info, &now);
    if (now.failure.failed()) break;
  }
  now.state = state;
  if (now.failure.failed() || now.cutShort) now.ForgetTrack();
  std::lock_guard hold(lock_);
  lastState_ = state;
  return now;
}

bool OneMoment(std::int32_t state, const NowPlaying& track) {
  if (!track.trackKnown) return true;
  switch (state) {
    case PlayStatePlaying:
    case PlayStatePaused: return !track.Text(&TrackInfo::fileName).empty();
    case PlayStateStopped:
      return track.numbers.bitrate == 0 && track.numbers.sampleRate == 0 && track.numbers.position == 0;
    default: return true;
  }
}

void Tracker::FetchTrack(PlayerHandler info, NowPlaying* out) {
  std::lock_guard hold(trackLock_);
  // Texts from an earlier tick were taken already; null fields show what is new.
  const std::int32_t answer = Ask(info, reinterpret_cast<std::uintptr_t>(&track_), kRequestFailed, out);
  bool delivered = false;
  // Whatever the answer, every text left in the record is now the tracker's to release.
  for (std::size_t i = 0; i < std::size(kTrackTextFields); ++i) {
    const WideChar*& text = track_.*kTrackTextFields[i].member;
    delivered |= text != nullptr;
    out->texts[i] = TakeText(text);
  }
  if (answer != kInfoDelivered || !delivered) {
    out->ForgetTrack();
    return;
  }
  out->trackKnown = true;
  for (const TrackNumberField& field : kTrackNumberFields) out->numbers.*field.member = track_.*field.member;
}

std::int32_t Tracker::Command(std::int32_t code) {
  std::optional<PlayerRegistration> player = Registration();
  if (!player || CallsStopped()) return 0;
  return player->command(0, code);
}

std::int32_t Tracker::PlayOrPause() {
  std::int32_t state;
  {
    std::lock_guard hold(lock_);
    state = lastState_;
  }
  return Command(state == PlayStatePlaying ? CommandPause : CommandPlayPause);
}

void Tracker::Restart() {
  std::lock_guard track(trackLock_);
  PlayerHandler deinit = nullptr, init = nullptr;
  {
    std::lock_guard hold(lock_);
    if (!registration_ || !started_) return;
    deinit = registration_->deinit;
    init = registration_->init;
    lastState_ = PlayStateNone;
  }
  deinit(0, 0);
  init(0, 0);
}

void Tracker::Stop() {
  std::lock_guard track(trackLock_);
  PlayerHandler deinit = nullptr;
  {
    std::lock_guard hold(lock_);
    if (registration_ && started_) deinit = registration_->deinit;
    registration_.reset();
    started_ = false;
  }
  if (deinit != nullptr) deinit(0, 0);
}

}  // namespace lirvo
