#include "platform/talvane/program/cli_live.h"

#include <chrono>
#include <utility>

#include "platform/talvane/program/cli_system.h"
#include "platform/talvane/runtime.h"

namespace talvane::cli {
namespace {

// A server that answers at once is shown from the first tick on, rather than after a
// first tick that finds the connection still being opened.
constexpr double kFirstTickWaitSeconds = 1.0;
// How long a tick that found no connection waits for the attempt its check started: one to
// a server that is up ends in a few milliseconds, one that is refused sooner.
constexpr double kAttemptWaitSeconds = 0.1;

}  // namespace

LiveTicker::LiveTicker(HostSession& session, int intervalMilliseconds)
    : session_(session), intervalMilliseconds_(intervalMilliseconds), thread_(session) {}

LiveTicker::~LiveTicker() { Quit(); }

void LiveTicker::Start() { thread_.Start([this] { Run(); }); }

void LiveTicker::Queue(std::int32_t command) {
  {
    std::lock_guard hold(lock_);
    commands_.push_back(command);
  }
  changed_.notify_all();
}

std::optional<LiveTick> LiveTicker::Take() {
  std::lock_guard hold(lock_);
  return std::exchange(delivered_, std::nullopt);
}

void LiveTicker::Quit() {
  {
    std::lock_guard hold(lock_);
    quitting_ = true;
  }
  changed_.notify_all();
  thread_.Quit();
}

lirvo::NowPlaying LiveTicker::Tick(bool lastFailed) {
  lirvo::Tracker& tracker = session_.tracker();
  // After a failed poll the player's reconnect closes the failed connection first. A
  // poll before that answers at once as the failed one did, with nothing on the wire to
  // tell its cause. That close comes at once, well within this wait.
  if (lastFailed) session_.WaitForReconnect(kAttemptWaitSeconds);
  lirvo::NowPlaying now = tracker.Tick();
  if (!now.connected && !now.failure.failed() && session_.WaitForReconnect(kAttemptWaitSeconds)) {
    // The check found no connection and started an attempt; a server that has just come
    // back is shown in this tick rather than the next, and so are a poll of the new
    // connection that failed and why the attempt failed.
    now = tracker.Tick();
  }
  // A tick that delivered no record shows as not connected, never as an empty song.
  if (!now.failure.failed() && !now.Reported()) {
    lirvo::NowPlaying notConnected;
    notConnected.lastAttempt = now.lastAttempt;
    return notConnected;
  }
  return now;
}

bool LiveTicker::AwaitNextTick() {
  std::unique_lock hold(lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(intervalMilliseconds_),
                    [this] { return quitting_ || !commands_.empty(); });
  return !quitting_;
}

void LiveTicker::Run() {
  session_.WaitForConnection(kFirstTickWaitSeconds);
  lirvo::Tracker& tracker = session_.tracker();
  bool lastFailed = false;
  // A key typed on the first screen waits for the first tick: the space key's rule needs
  // the state that tick learns, and the keys keep their order.
  bool ticked = false;
  for (;;) {
    for (;;) {
      std::int32_t command;
      {
        std::lock_guard hold(lock_);
        if (quitting_) return;
        if (commands_.empty() || !ticked) break;
        command = commands_.front();
        commands_.pop_front();
      }
      if (command == kToggle) {
        tracker.PlayOrPause();
      } else {
        tracker.Command(command);
      }
    }
    // What another process's `talvane options` changed reaches this tick's poll.
    ProfileFollowed followed = session_.FollowProfile();
    lirvo::NowPlaying now = Tick(lastFailed);
    lastFailed = now.failure.failed();
    ticked = true;
    {
      std::lock_guard hold(lock_);
      // A tick that the quit cut short is not shown.
      if (quitting_) return;
      // A reload that the drawing thread has not taken yet is still to be said.
      if (followed.lines.empty() && delivered_ && !delivered_->followed.lines.empty()) {
        followed = std::move(delivered_->followed);
      }
      delivered_ = LiveTick{std::move(now), std::move(followed)};
    }
    WakeKeyWait();
    if (!AwaitNextTick()) return;
  }
}

}  // namespace talvane::cli
