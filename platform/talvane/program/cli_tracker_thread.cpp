#include "platform/talvane/program/cli_tracker_thread.h"

#include <chrono>
#include <utility>

#include "platform/talvane/runtime.h"

namespace talvane::cli {

TrackerThread::TrackerThread(HostSession& session) : session_(session) { session_.UseEndableWaits(); }

TrackerThread::~TrackerThread() { Quit(); }

void TrackerThread::Start(std::function<void()> work) { thread_ = std::thread(std::move(work)); }

void TrackerThread::Quit() {
  if (!thread_.joinable()) return;
  session_.tracker().StopCallsAt(std::chrono::steady_clock::now());
  session_.EndWaits();
  // A poll that waits on a slow server holds the thread; its receive returns at once.
  ShutDownConnections();
  thread_.join();
}

}  // namespace talvane::cli
