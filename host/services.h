// The host services a plug-in calls. Texts that an operation makes are the caller's
// and are released with FreeHostMemory. 8-bit texts are UTF-8.
#pragma once

#include <cstdint>

#include "host/api.h"
#include "host/plugin_base.h"
#include "host/records.h"
#include "host/types.h"

// Plug-ins, events and services.
TALVANE_HOST_API int RegisterPluginInstance(CTalvanePluginBase* plugin, ModuleInstance instance);
TALVANE_HOST_API HostHandle HookHostEvent(const char* event, EventHandler handler);
TALVANE_HOST_API int HostServiceExists(const char* name);
TALVANE_HOST_API std::intptr_t CallHostService(const char* name, EventValue first, EventValue second);
// Runs function(argument) on a new thread; returns without waiting. Null on failure.
TALVANE_HOST_API HostHandle StartWorkerThread(WorkerFunction function, std::uintptr_t argument);

// Settings, by owner (always 0 here), module and key.
TALVANE_HOST_API std::uint16_t ReadSettingWord(HostHandle owner, const char* module, const char* key,
                                               std::uint16_t fallback);
// A new text: the stored value, else a copy of fallback.
TALVANE_HOST_API WideChar* ReadSettingText(HostHandle owner, const char* module, const char* key,
                                           const WideChar* fallback);
TALVANE_HOST_API int WriteSettingWord(HostHandle owner, const char* module, const char* key,
                                      std::uint16_t value);
TALVANE_HOST_API int WriteSettingText(HostHandle owner, const char* module, const char* key,
                                      const WideChar* value);

// Texts. TranslateText's result is the host's; the others make new texts.
TALVANE_HOST_API const WideChar* TranslateText(const WideChar* text, CTalvanePluginBase* plugin);
TALVANE_HOST_API WideChar* NarrowToWide(const char* text);
TALVANE_HOST_API char* WideToNarrow(const WideChar* text);
TALVANE_HOST_API WideChar* DuplicateText(const WideChar* text);
TALVANE_HOST_API void FreeHostMemory(void* memory);

// Network.
TALVANE_HOST_API NetClientHandle RegisterNetClient(const NetClientRecord* record);
// Blocks until connected (a new connection) or failed (null).
TALVANE_HOST_API ConnectionHandle OpenConnection(NetClientHandle client, const ConnectionRequest* request);
TALVANE_HOST_API ReceiveBufferHandle CreateReceiveBuffer(ConnectionHandle connection, int size);
// Drops the first `consumed` bytes (all, if fewer are held) and sets it to 0, waits up to
// `timeout` seconds for bytes, appends those that came, and sets `available` and `data`.
// -1 on failure: an error, a peer that closed, a buffer that cannot grow.
TALVANE_HOST_API int ReceiveMore(ReceiveBufferHandle buffer, ReceiveState* state);
TALVANE_HOST_API int SendText(ConnectionHandle connection, const char* bytes, int length, int flags);
// Closes a receive buffer or a connection.
TALVANE_HOST_API int CloseNetHandle(HostHandle handle);

// Options dialog: the host adds the page and takes its dialog.
TALVANE_HOST_API int AddOptionsPage(CTalvanePluginBase* plugin, EventValue context, const OptionsPage* page);
