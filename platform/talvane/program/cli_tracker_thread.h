// The thread that makes a run's handler calls: the live view's ticks and commands, or the
// one report of `--once` or the one command of `command`. The thread that reads the keys
// and the interrupts never waits for a slow server, and quits at once.
#pragma once

#include <functional>
#include <thread>

#include "platform/talvane/program/cli_session.h"

namespace talvane::cli {

class TrackerThread {
 public:
  // From now on the session's waits end at once when the thread quits.
  explicit TrackerThread(HostSession& session);
  // Quits, if Quit was not called.
  ~TrackerThread();
  TrackerThread(const TrackerThread&) = delete;
  TrackerThread& operator=(const TrackerThread&) = delete;

  // Runs work on the thread; once only.
  void Start(std::function<void()> work);
  // No handler call starts from now on, the session's waits end, and the connections are
  // shut down so that a call in progress (a receive, an attempt to connect) returns at
  // once; then the thread is joined. Another thread than the one started.
  void Quit();

 private:
  HostSession& session_;
  std::thread thread_;
};

}  // namespace talvane::cli
