// The fake's own bookkeeping: reset, the call log, names, worker threads, services,
// events and plug-in objects.
#include "tests/fakehost/fake_host.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "tests/fakehost/log_format.h"

namespace fakehost {

namespace {

// Keeps the records that the rest of the fake leans on: the call log and misuse list, readable
// names for addresses and handles, workers, services, event hooks and plug-in objects. A host
// operation takes mutex_, logs itself, checks its arguments and then records or answers; tests
// read copies of that state. Workers, event handlers and dialog destructors run with the lock
// released, because they call back into the fake and the mutex is not recursive. Reset follows
// from this: it joins threads and deletes dialogs before it clears what they use.
template <class Container>
void Renew(Container& container) {
  // A plain clear() may keep a vector's capacity; assigning a new object also works for the
  // std::function hook, which becomes empty.
  container = Container();
}

}  // namespace

FakeHost& Host() {
  // Built on the first call, which may come from a static constructor in another source file; the
  // language makes this initialisation safe among threads.
  static FakeHost* host = new FakeHost;
  return *host;
}

FakeHost::FakeHost() = default;

void FakeHost::Reset() {
  // Joined before the lock is taken, as running workers need it to finish. Destroying a thread
  // object that is still joinable would also end the program.
  JoinWorkers();
  std::vector<CDlgBase*> heldDialogs;
  {
    std::lock_guard lock(mutex_);
    for (AddedPage& page : pages_) {
      if (!page.dialogDeleted) heldDialogs.push_back(page.dialog);
      // Marked before the deletion below, so that DialogDestroyed does not blame the plug-in for
      // it.
      page.dialogDeleted = true;
    }
  }
  // The dialogs' destructors call back into the fake.
  for (CDlgBase* dialog : heldDialogs) delete dialog;

  std::lock_guard lock(mutex_);
  // Must come before texts_ is renewed, since that map holds plain pointers and dropping it would
  // free nothing.
  ReleaseAllTextsLocked();
  // Every container starts anew, its memory released: a fuzz run then allocates and
  // releases the same amount, and libFuzzer has no reason to suspect a leak.
  Renew(calls_);
  Renew(misuses_);
  Renew(script_);
  Renew(receiveOverrides_);
  Renew(receivePauses_);
  Renew(sendPauses_);
  splitNextReply_ = 0;
  receives_ = 0;
  sends_ = 0;
  // Only the total waited starts again; clock_ keeps its time from one test to the next.
  waited_ = std::chrono::milliseconds(0);
  server_.reset();
  peer_ = nullptr;
  watcher_ = nullptr;
  Renew(sent_);
  Renew(clients_);
  Renew(connections_);
  Renew(buffers_);
  // Handle names start again at 1, so a test can expect "conn1" whatever ran before it.
  for (auto& counter : handleCounters_) counter = 0;
  failRegisterNetClient_ = 0;
  failOpens_ = 0;
  failReceiveBuffers_ = 0;
  connectionsOpened_ = 0;
  Renew(openHook_);
  Renew(netClients_);
  Renew(connectionRequests_);
  Renew(workers_);
  Renew(threads_);
  threadedWorkers_ = false;
  failWorkerStarts_ = 0;
  Renew(services_);
  Renew(serviceCalls_);
  Renew(hooks_);
  Renew(settings_);
  Renew(translations_);
  Renew(translated_);
  Renew(texts_);
  allocations_ = 0;
  releases_ = 0;
  Renew(pages_);
  // A dialog that was on no page is merely forgotten here; if it is destroyed later, that is
  // reported as a misuse.
  Renew(dialogs_);
  Renew(fields_);
}

// ---- Log and names.

void FakeHost::LogLocked(std::string entry) { calls_.push_back(std::move(entry)); }

// Only takes the note; the calling operation decides whether to return early or carry on.
void FakeHost::MisuseLocked(std::string what) { misuses_.push_back(std::move(what)); }

std::vector<std::string> FakeHost::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeHost::CallsTo(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> matching;
  for (const std::string& call : calls_) {
    // The bracket must follow the name directly, so an operation whose name merely begins the same
    // is left out. For "SendText", 8 characters long, call[8] has to be '('. The size test comes
    // first and keeps that index in range.
    if (call.size() > operation.size() && call.compare(0, operation.size(), operation) == 0 &&
        call[operation.size()] == '(') {
      matching.push_back(call);
    }
  }
  return matching;
}

void FakeHost::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeHost::NameFunction(std::uintptr_t address, std::string name) {
  std::lock_guard lock(mutex_);
  // A later name for the same address replaces the earlier one, and names outlast Reset.
  functionNames_[address] = std::move(name);
}

std::vector<std::string> FakeHost::Misuses() const {
  std::lock_guard lock(mutex_);
  return misuses_;
}

std::string FakeHost::FunctionNameLocked(std::uintptr_t address) const {
  if (address == 0) return "null";
  auto found = functionNames_.find(address);
  if (found != functionNames_.end()) return found->second;
  return "function@" + HexAddress(address);
}

std::string FakeHost::PluginNameLocked(const CTalvanePluginBase* plugin) const {
  if (plugin == nullptr) return "null";
  // Uses the address only as a key and never reads the object, because the loader hook passes a
  // plug-in that is not yet constructed. Until PluginConstructed has run, the log shows the
  // address instead of a name.
  auto found = plugins_.find(plugin);
  if (found != plugins_.end()) return found->second;
  return "plugin@" + HexAddress(reinterpret_cast<std::uintptr_t>(plugin));
}

HostHandle FakeHost::MakeHandleLocked(HandleKind kind, std::string* name) {
  // Indexed by HandleKind, so the prefixes must stay in the order of that enumeration.
  static constexpr const char* kPrefixes[] = {"nc", "conn", "rb", "worker"};
  const auto index = static_cast<std::size_t>(kind);
  const std::uint64_t number = ++handleCounters_[index];
  *name = kPrefixes[index] + std::to_string(number);
  // Opaque values that no one dereferences: the kind in the high bits, distinct per handle.
  const std::uintptr_t value = ((index + 1) << 40) | (number << 4);
  // The second connection has index 1 and number 2, which gives the name "conn2" and the value
  // 0x20000000020. Counting from 1 keeps every handle different from null.
  return reinterpret_cast<HostHandle>(value);
}

std::string FakeHost::HandleNameLocked(HostHandle handle) const {
  if (handle == nullptr) return "null";
  if (auto found = clients_.find(handle); found != clients_.end()) return found->second;
  if (auto found = connections_.find(handle); found != connections_.end()) return found->second.name;
  if (auto found = buffers_.find(handle); found != buffers_.end()) return found->second.name;
  // Worker handles and the handles of event hooks are kept in none of these maps, so they end up
  // here too.
  return "unknown";
}

std::string FakeHost::NameOf(HostHandle handle) const {
  std::lock_guard lock(mutex_);
  return HandleNameLocked(handle);
}

// ---- Worker threads.

HostHandle FakeHost::DoStartWorkerThread(WorkerFunction function, std::uintptr_t argument) {
  std::lock_guard lock(mutex_);
  LogLocked("StartWorkerThread(" + FunctionNameLocked(reinterpret_cast<std::uintptr_t>(function)) +
            ", " + std::to_string(argument) + ")");
  if (function == nullptr) {
    MisuseLocked("StartWorkerThread with a null function");
    return nullptr;
  }
  // A failure asked for uses up one start. It is still logged, but takes no handle number and
  // queues nothing.
  if (failWorkerStarts_ > 0) {
    --failWorkerStarts_;
    return nullptr;
  }
  std::string name;
  HostHandle handle = MakeHandleLocked(HandleKind::Worker, &name);
  if (threadedWorkers_) {
    // Started while the lock is held, so the thread is already listed when JoinWorkers looks. If
    // the worker calls the fake at once, it waits until this call has returned.
    threads_.emplace_back([function, argument] { function(argument); });
  } else {
    workers_.push_back(Worker{function, argument});
  }
  return handle;
}

std::vector<std::string> FakeHost::PendingWorkers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const Worker& worker : workers_) {
    names.push_back(FunctionNameLocked(reinterpret_cast<std::uintptr_t>(worker.function)));
  }
  return names;
}

std::optional<Worker> FakeHost::TakeNextWorker() {
  std::lock_guard lock(mutex_);
  if (workers_.empty()) return std::nullopt;
  Worker next = workers_.front();
  workers_.pop_front();
  return next;
}

int FakeHost::RunWorkers() {
  int ran = 0;
  // Takes one worker at a time, so those queued by a running worker are reached as well. A worker
  // that queues another on each run would keep this loop going for ever.
  while (std::optional<Worker> worker = TakeNextWorker()) {
    worker->function(worker->argument);
    ++ran;
  }
  return ran;
}

void FakeHost::FailNextWorkerStart() {
  std::lock_guard lock(mutex_);
  // Requests add up: two calls make the next two starts fail.
  ++failWorkerStarts_;
}

void FakeHost::RunWorkersOnThreads(bool enabled) {
  std::lock_guard lock(mutex_);
  // Workers already queued stay in the queue; only later starts are affected.
  threadedWorkers_ = enabled;
}

void FakeHost::JoinWorkers() {
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex_);
      // Moves the batch out so that it can be joined without the lock. If worker A starts worker
      // B, the first pass joins A, the second joins B and the third finds nothing. It must not be
      // called from a worker, which cannot join itself.
      running.swap(threads_);
    }
    if (running.empty()) return;
    for (std::thread& thread : running) thread.join();
  }
}

// ---- Services and events.

void FakeHost::ProvideService(std::string name, std::size_t recordBytes, std::intptr_t result) {
  std::lock_guard lock(mutex_);
  services_[std::move(name)] = Service{recordBytes, result};
}

std::vector<ServiceCall> FakeHost::ServiceCalls() const {
  std::lock_guard lock(mutex_);
  return serviceCalls_;
}

int FakeHost::DoHostServiceExists(const char* name) {
  std::lock_guard lock(mutex_);
  if (name == nullptr) {
    MisuseLocked("HostServiceExists with a null name");
    LogLocked("HostServiceExists(null)");
    return 0;
  }
  LogLocked("HostServiceExists(" + std::string(name) + ")");
  return services_.find(std::string_view(name)) != services_.end() ? 1 : 0;
}

std::intptr_t FakeHost::DoCallHostService(const char* name, EventValue first, EventValue second) {
  std::lock_guard lock(mutex_);
  if (name == nullptr) {
    MisuseLocked("CallHostService with a null name");
    LogLocked("CallHostService(null)");
    return -1;
  }
  LogLocked("CallHostService(" + std::string(name) + ", " + std::to_string(first) + ")");
  ServiceCall call{name, first, second, {}};
  auto found = services_.find(std::string_view(name));
  // A service that was never provided answers -1, but the call is still added to serviceCalls_.
  std::intptr_t result = -1;
  if (found != services_.end()) {
    result = found->second.result;
    if (found->second.recordBytes > 0) {
      if (second == 0) {
        MisuseLocked("CallHostService(" + std::string(name) + ") without its record");
      } else {
        const auto* record = reinterpret_cast<const std::uint8_t*>(second);
        // The second value is taken as an address with at least recordBytes readable bytes. They
        // are copied now because the caller's record may be gone after the call.
        call.record.assign(record, record + found->second.recordBytes);
      }
    }
  }
  serviceCalls_.push_back(std::move(call));
  return result;
}

HostHandle FakeHost::DoHookHostEvent(const char* event, EventHandler handler) {
  std::lock_guard lock(mutex_);
  const std::string eventName = event != nullptr ? event : "null";
  LogLocked("HookHostEvent(" + eventName + ", " +
            FunctionNameLocked(reinterpret_cast<std::uintptr_t>(handler)) + ")");
  if (event == nullptr || handler == nullptr) {
    MisuseLocked("HookHostEvent with a null event or handler");
    return nullptr;
  }
  // Nothing is merged: a handler hooked twice to one event runs twice for each Raise.
  hooks_.emplace_back(eventName, handler);
  // The handle is the hook's position counted from 1, so the first hook does not look like a null
  // failure.
  return reinterpret_cast<HostHandle>(static_cast<std::uintptr_t>(hooks_.size()));
}

int FakeHost::Raise(std::string_view event, EventValue first, EventValue second) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, handler] : hooks_) {
      // Copies the handlers so they can run unlocked. One that is hooked during this Raise runs
      // only from the next Raise on, and the handlers' results are ignored.
      if (name == event) handlers.push_back(handler);
    }
  }
  for (EventHandler handler : handlers) handler(first, second);
  return static_cast<int>(handlers.size());
}

// ---- Plug-in objects.

int FakeHost::DoRegisterPluginInstance(CTalvanePluginBase* plugin, ModuleInstance instance) {
  std::lock_guard lock(mutex_);
  LogLocked("RegisterPluginInstance(" + PluginNameLocked(plugin) + ", " +
            HexAddress(reinterpret_cast<std::uintptr_t>(instance)) + ")");
  return 1;
}

void FakeHost::PluginConstructed(CTalvanePluginBase* plugin, const char* name) {
  std::lock_guard lock(mutex_);
  const std::string moduleName = name != nullptr ? name : "null";
  // Keyed by address for the log, while constructedPlugins_ keeps one entry for each construction,
  // even at an address used before.
  plugins_[plugin] = moduleName;
  constructedPlugins_.push_back(moduleName);
  LogLocked("CTalvanePluginBase(" + moduleName + ")");
}

void FakeHost::PluginDestroyed(CTalvanePluginBase* plugin) {
  std::lock_guard lock(mutex_);
  // The name is not erased, so a process-detach notification that arrives after the plug-in's
  // destructor is still logged under it.
  LogLocked("~CTalvanePluginBase(" + PluginNameLocked(plugin) + ")");
}

std::vector<std::string> FakeHost::ConstructedPlugins() const {
  std::lock_guard lock(mutex_);
  return constructedPlugins_;
}

}  // namespace fakehost
