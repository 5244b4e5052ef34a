// Worker threads the host starts for plug-ins. Every thread is tracked until it has been
// joined, so that no plug-in code still runs when its library is unmapped.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "host/services.h"
#include "platform/talvane/host_tables.h"
#include "platform/talvane/runtime.h"

namespace talvane {
namespace {

struct Worker {
  std::thread thread;
  std::atomic<bool> finished{false};
};

struct WorkerTable {
  std::mutex lock;
  std::list<std::unique_ptr<Worker>> workers;
  std::uintptr_t lastId = 0;
  // Workers whose function has not returned, and what a wait for none of them sleeps
  // on. Kept apart from the table's lock, so that a worker that ends never waits for
  // one that is being started.
  std::atomic<int> atWork{0};
  std::mutex idleLock;
  std::condition_variable idle;
};

// A plug-in's exit list may still reach the runtime at process exit. Joined, the table
// holds no heap memory.
WorkerTable& Table() { return NeverDestroyed<WorkerTable>(); }

// Joins the workers that have finished, so that a long run of reconnects does not pile
// up the stacks of ended threads. Requires the table's lock; a finished worker only has
// its return left, so the join does not wait on work.
void ReapFinished(WorkerTable& table) {
  for (auto it = table.workers.begin(); it != table.workers.end();) {
    if ((*it)->finished.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = table.workers.erase(it);
    } else {
      ++it;
    }
  }
}

void EndWork(WorkerTable& table) {
  if (table.atWork.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Taken and left at once: a waiter that saw work left is then asleep and gets the call.
  { std::lock_guard<std::mutex> hold(table.idleLock); }
  table.idle.notify_all();
}

}  // namespace

bool WaitForWorkerThreads(int milliseconds) {
  WorkerTable& table = Table();
  std::unique_lock<std::mutex> hold(table.idleLock);
  return table.idle.wait_for(hold, std::chrono::milliseconds(std::max(milliseconds, 0)),
                             [&table] { return table.atWork.load(std::memory_order_acquire) == 0; });
}

void JoinWorkerThreads() {
  WorkerTable& table = Table();
  const std::thread::id self = std::this_thread::get_id();
  // Workers may start further workers while they are joined (a reconnect starts a
  // connect), so repeat until a round finds nothing to join.
  for (;;) {
    std::list<std::unique_ptr<Worker>> batch, kept;
    {
      std::lock_guard<std::mutex> hold(table.lock);
      batch.swap(table.workers);
    }
    bool joinedAny = false;
    for (auto& worker : batch) {
      // A worker that asks to join everything cannot join itself; it stays tracked.
      if (worker->thread.get_id() == self) {
        kept.push_back(std::move(worker));
        continue;
      }
      worker->thread.join();
      joinedAny = true;
    }
    std::lock_guard<std::mutex> hold(table.lock);
    table.workers.splice(table.workers.begin(), kept);
    if (!joinedAny) return;
  }
}

}  // namespace talvane

HostHandle StartWorkerThread(WorkerFunction function, std::uintptr_t argument) {
  if (function == nullptr) return nullptr;
  auto& table = talvane::Table();
  std::lock_guard<std::mutex> hold(table.lock);
  talvane::ReapFinished(table);
  auto worker = std::make_unique<talvane::Worker>();
  talvane::Worker* self = worker.get();
  table.atWork.fetch_add(1, std::memory_order_acq_rel);
  try {
    worker->thread = std::thread([function, argument, self, &table] {
      function(argument);
      self->finished.store(true, std::memory_order_release);
      talvane::EndWork(table);
    });
  } catch (const std::system_error&) {
    talvane::EndWork(table);
    return nullptr;
  }
  table.workers.push_back(std::move(worker));
  return reinterpret_cast<HostHandle>(++table.lastId);
}
