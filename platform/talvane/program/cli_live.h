// The live view's tracker thread: every handler call of the view (its ticks, its
// playback commands, its first wait for the connection) is made there, so that the
// thread that reads the keys and draws never waits for a slow server, and quits at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/lirvo/tracker.h"
#include "platform/talvane/program/cli_session.h"
#include "platform/talvane/program/cli_tracker_thread.h"

namespace talvane::cli {

// What one tick delivers: what the player showed, and what following the profile before
// it learnt (nothing changed when its lines are empty).
struct LiveTick {
  lirvo::NowPlaying now;
  ProfileFollowed followed;
};

class LiveTicker {
 public:
  // Ticks every intervalMilliseconds; each tick delivered wakes the key wait
  // (WakeKeyWait).
  LiveTicker(HostSession& session, int intervalMilliseconds);
  // Quits, if Quit was not called.
  ~LiveTicker();
  LiveTicker(const LiveTicker&) = delete;
  LiveTicker& operator=(const LiveTicker&) = delete;

  void Start();
  // A command code, or kToggle; made before the next tick, which then follows at
  // once so that its effect shows without delay. Never waits for the server.
  void Queue(std::int32_t command);
  // The tick delivered last, once; nothing when none came since the last call. The lines
  // of a reload are kept for the next tick taken when an untaken tick is replaced.
  std::optional<LiveTick> Take();
  // Quits the tracker thread (see TrackerThread::Quit).
  void Quit();

 private:
  void Run();
  // One tick as it is shown.
  lirvo::NowPlaying Tick(bool lastFailed);
  // Waits out the interval; false when the view quits.
  bool AwaitNextTick();

  HostSession& session_;
  const int intervalMilliseconds_;
  std::mutex lock_;  // guards what follows
  std::condition_variable changed_;
  std::deque<std::int32_t> commands_;
  std::optional<LiveTick> delivered_;
  bool quitting_ = false;
  TrackerThread thread_;
};

}  // namespace talvane::cli
