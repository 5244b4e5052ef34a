// A plug-in for the runtime's own tests, with the same loader entry as a real one: its
// loader hook runs before its static object is built and after it is destroyed. It
// reports what it does through events that the test hooks.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "host/services.h"
#include "platform/talvane/runtime.h"

extern "C" void* __dso_handle;

namespace {

const PluginInfo kInfo = {sizeof(PluginInfo), 0, "Test plug-in", 1, 0, "A plug-in for tests.", "", "", "", 0, {}, 0};

class CTestPlugin : public PLUGIN<CTestPlugin> {
 public:
  CTestPlugin() : PLUGIN<CTestPlugin>("Test_Plugin", &kInfo) {}
  int onLoad() override;
  int onUnload() override;
};

CTestPlugin thePlugin;

int onPing(EventValue first, EventValue) { return static_cast<int>(first); }

std::intptr_t TestService(EventValue first, EventValue second) { return static_cast<std::intptr_t>(first + second); }

// Outlives onUnload on purpose: the host must join it before unmapping this code.
void SlowWorker(std::uintptr_t) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  talvane::RaiseEvent("Test/WorkerDone", 0, 0);
}

// When the test names a port, a worker started at unload connects to it and leaves the
// connection and its receive buffer open, as a reconnect that ends after the player's
// deinit does; the host must close them before it unmaps this code.
std::uint16_t lateConnectPort = 0;
NetClientHandle lateClient = nullptr;

int onConnectAfterUnload(EventValue port, EventValue) {
  lateConnectPort = static_cast<std::uint16_t>(port);
  const NetClientRecord record = {"Test_Plugin", nullptr, 0, 0};
  lateClient = RegisterNetClient(&record);
  return 0;
}

void LateConnect(std::uintptr_t) {
  ConnectionRequest request{};
  request.host = "127.0.0.1";
  request.port = lateConnectPort;
  request.timeout = 5;
  ConnectionHandle connection = OpenConnection(lateClient, &request);
  const bool buffered = connection != nullptr && CreateReceiveBuffer(connection, 64) != nullptr;
  talvane::RaiseEvent("Test/LateConnected", buffered ? 1 : 0, 0);
}

int CTestPlugin::onLoad() {
  HookHostEvent("Test/Ping", onPing);
  HookHostEvent("Test/ConnectAfterUnload", onConnectAfterUnload);
  talvane::ProvideService("Test/Service", TestService);
  talvane::RaiseEvent("Test/Loaded", reinterpret_cast<EventValue>(this), 0);
  return 0;
}

int CTestPlugin::onUnload() {
  talvane::RaiseEvent("Test/Unloaded", 0, 0);
  StartWorkerThread(SlowWorker, 0);
  if (lateConnectPort != 0) StartWorkerThread(LateConnect, 0);
  return 0;
}

void Detach() { RegisterPluginInstance(&thePlugin, &__dso_handle); }

__attribute__((constructor(101))) void Attach() {
  RegisterPluginInstance(&thePlugin, &__dso_handle);
  std::atexit(&Detach);
}

}  // namespace
