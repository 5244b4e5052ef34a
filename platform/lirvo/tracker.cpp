#include "platform/lirvo/tracker.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "host/services.h"
#include "platform/talvane/runtime.h"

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

// A reply that keeps coming in pieces but never ends fails a poll after the receive
// time-out that players ask of this host (5, in seconds), with no failure of the network
// layer to tell of it. A failed call that took this long met such a server.
constexpr auto kReplyTimeOut = std::chrono::milliseconds(4900);

PollFailure FailureFrom(talvane::ExchangeFailures before, std::chrono::steady_clock::duration took) {
  const talvane::ExchangeFailures after = talvane::LastExchangeFailure();
  if (after.count != before.count) {
    switch (after.last) {
      case talvane::ExchangeFailure::NoAnswer: return PollFailure::NoAnswer;
      case talvane::ExchangeFailure::TooLarge: return PollFailure::TooLarge;
      default: return PollFailure::Cut;
    }
  }
  // Every exchange went through, yet the poll failed: the server answered with a refusal
  // (or the song changed under every attempt, which a refusal is the likelier reason for).
  return took >= kReplyTimeOut ? PollFailure::NoAnswer : PollFailure::Refused;
}

}  // namespace

const char* StateName(std::int32_t state) {
  switch (state) {
    case 0: return "none";
    case 1: return "playing";
    case 2: return "paused";
    case 3: return "stopped";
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

std::int32_t Tracker::Ask(PlayerHandler handler, std::uintptr_t first, std::int32_t failed, PollFailure* why) {
  const talvane::ExchangeFailures before = talvane::LastExchangeFailure();
  const auto started = std::chrono::steady_clock::now();
  const std::int32_t answer = handler(first, 0);
  if (answer == failed) {
    *why = FailureFrom(before, std::chrono::steady_clock::now() - started);
    std::lock_guard hold(lock_);
    lastFailure_ = *why;
  }
  return answer;
}

PollFailure Tracker::TakeFailure() {
  std::lock_guard hold(lock_);
  const PollFailure failure = lastFailure_;
  lastFailure_ = PollFailure::None;
  return failure;
}

std::int32_t Tracker::Check() {
  std::optional<PlayerRegistration> player = Registration();
  if (!player) return 0;
  PollFailure ignored;
  return Ask(player->check, 0, 3, &ignored);
}

NowPlaying Tracker::Tick() {
  std::optional<PlayerRegistration> player = Registration();
  if (!player) return {};
  NowPlaying now;
  const std::int32_t checkResult = Ask(player->check, 0, 3, &now.failure);
  if (checkResult != 1) {
    now.checkResult = checkResult;
    std::lock_guard hold(lock_);
    lastState_ = 0;
    return now;
  }
  return TickAfterCheck(checkResult);
}

NowPlaying Tracker::TickAfterCheck(std::int32_t checkResult) {
  NowPlaying now;
  std::optional<PlayerRegistration> player = Registration();
  if (!player) return now;
  now.checkResult = checkResult;
  now.connected = checkResult == 1;
  now.state = Ask(player->status, 0, -1, &now.failure);
  {
    std::lock_guard hold(lock_);
    lastState_ = now.state;
  }
  // A failed poll has started the player's reconnect; another would only fail again.
  if (now.failure == PollFailure::None) FetchTrack(player->info, &now);
  return now;
}

void Tracker::FetchTrack(PlayerHandler info, NowPlaying* out) {
  std::lock_guard hold(trackLock_);
  // Texts from an earlier tick were taken already; null fields show what is new.
  PollFailure failure = PollFailure::None;
  const std::int32_t answer = Ask(info, reinterpret_cast<std::uintptr_t>(&track_), -1, &failure);
  if (failure != PollFailure::None) out->failure = failure;
  const bool delivered = track_.artist != nullptr || track_.title != nullptr ||
                         track_.album != nullptr || track_.genre != nullptr ||
                         track_.year != nullptr || track_.fileName != nullptr ||
                         track_.playerVersion != nullptr;
  // Whatever the answer, every text left in the record is now the tracker's to release.
  out->artist = TakeText(track_.artist);
  out->title = TakeText(track_.title);
  out->album = TakeText(track_.album);
  out->genre = TakeText(track_.genre);
  out->year = TakeText(track_.year);
  out->fileName = TakeText(track_.fileName);
  out->playerVersion = TakeText(track_.playerVersion);
  if (answer != 0 || !delivered) {
    out->artist.clear(), out->title.clear(), out->album.clear(), out->genre.clear();
    out->year.clear(), out->fileName.clear(), out->playerVersion.clear();
    return;
  }
  out->trackKnown = true;
  out->bitrate = track_.bitrate;
  out->sampleRate = track_.sampleRate;
  out->trackNumber = track_.trackNumber;
  out->totalTime = track_.totalTime;
  out->position = track_.position;
  out->volume = track_.volume;
}

std::int32_t Tracker::Command(std::int32_t code) {
  std::optional<PlayerRegistration> player = Registration();
  if (!player) return 0;
  return player->command(0, code);
}

std::int32_t Tracker::PlayOrPause() {
  constexpr std::int32_t kPlaying = 1;
  constexpr std::int32_t kPause = 3, kPlayPause = 2;  // the tracker's command codes
  std::int32_t state;
  {
    std::lock_guard hold(lock_);
    state = lastState_;
  }
  return Command(state == kPlaying ? kPause : kPlayPause);
}

void Tracker::Restart() {
  std::lock_guard track(trackLock_);
  PlayerHandler deinit = nullptr, init = nullptr;
  {
    std::lock_guard hold(lock_);
    if (!registration_ || !started_) return;
    deinit = registration_->deinit;
    init = registration_->init;
    lastState_ = 0;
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
