// The host services of host/services.h, answered by the fake host.
#include "host/services.h"

#include "tests/fakehost/fake_host.h"

using fakehost::Host;

// These functions stand outside namespace fakehost, so code that calls a host service by its plain
// name, as ReleaseTrackTexts does with FreeHostMemory, reaches the fake. Each one passes its
// arguments on unchanged and in the same order; logging, locking and misuse checks belong in the
// FakeHost methods, not here.
int RegisterPluginInstance(CTalvanePluginBase* plugin, ModuleInstance instance) {
  return Host().DoRegisterPluginInstance(plugin, instance);
}

HostHandle HookHostEvent(const char* event, EventHandler handler) { return Host().DoHookHostEvent(event, handler); }

int HostServiceExists(const char* name) { return Host().DoHostServiceExists(name); }

std::intptr_t CallHostService(const char* name, EventValue first, EventValue second) {
  return Host().DoCallHostService(name, first, second);
}

HostHandle StartWorkerThread(WorkerFunction function, std::uintptr_t argument) {
  return Host().DoStartWorkerThread(function, argument);
}

std::uint16_t ReadSettingWord(HostHandle owner, const char* module, const char* key, std::uint16_t fallback) {
  return Host().DoReadSettingWord(owner, module, key, fallback);
}

WideChar* ReadSettingText(HostHandle owner, const char* module, const char* key, const WideChar* fallback) {
  return Host().DoReadSettingText(owner, module, key, fallback);
}

int WriteSettingWord(HostHandle owner, const char* module, const char* key, std::uint16_t value) {
  return Host().DoWriteSettingWord(owner, module, key, value);
}

int WriteSettingText(HostHandle owner, const char* module, const char* key, const WideChar* value) {
  return Host().DoWriteSettingText(owner, module, key, value);
}

// The result stays the host's: it is not one of the counted texts, so the caller must not pass it
// to FreeHostMemory. A null text is reported as misuse and gives null.
const WideChar* TranslateText(const WideChar* text, CTalvanePluginBase* plugin) {
  return Host().DoTranslateText(text, plugin);
}

// The caller owns the result and gives it back through FreeHostMemory; until then it counts as
// live in Texts().
WideChar* NarrowToWide(const char* text) { return Host().DoNarrowToWide(text); }

// Returns a counted text under the same ownership rule as NarrowToWide, and null for a null text.
char* WideToNarrow(const WideChar* text) { return Host().DoWideToNarrow(text); }

WideChar* DuplicateText(const WideChar* text) { return Host().DoDuplicateText(text); }

// Accepts null. Any other pointer must be a live text of the fake; one it does not know is
// reported as misuse and left untouched.
void FreeHostMemory(void* memory) { Host().DoFreeHostMemory(memory); }

NetClientHandle RegisterNetClient(const NetClientRecord* record) { return Host().DoRegisterNetClient(record); }

ConnectionHandle OpenConnection(NetClientHandle client, const ConnectionRequest* request) {
  return Host().DoOpenConnection(client, request);
}

ReceiveBufferHandle CreateReceiveBuffer(ConnectionHandle connection, int size) {
  return Host().DoCreateReceiveBuffer(connection, size);
}

int ReceiveMore(ReceiveBufferHandle buffer, ReceiveState* state) { return Host().DoReceiveMore(buffer, state); }

int SendText(ConnectionHandle connection, const char* bytes, int length, int flags) {
  return Host().DoSendText(connection, bytes, length, flags);
}

int CloseNetHandle(HostHandle handle) { return Host().DoCloseNetHandle(handle); }

int AddOptionsPage(CTalvanePluginBase* plugin, EventValue context, const OptionsPage* page) {
  return Host().DoAddOptionsPage(plugin, context, page);
}
