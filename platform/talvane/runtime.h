// The host runtime's own interface, for the host program and the built-in modules
// (the stand-in tracker). Plug-ins never include this: they see only host/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/api.h"
#include "host/dialog.h"
#include "host/types.h"

namespace talvane {

// A service offered by a module; CallHostService(name, first, second) calls it.
using ServiceFunction = std::intptr_t (*)(EventValue first, EventValue second);

// Opens (creating it if needed) the profile folder whose settings file the store uses.
// Must come before any plug-in is loaded. False, with a message, if it is unusable.
TALVANE_HOST_API bool OpenProfile(const std::string& folder, std::string* error);

TALVANE_HOST_API void ProvideService(const char* name, ServiceFunction function);
// Calls each handler hooked to name, in hook order; returns how many ran.
TALVANE_HOST_API int RaiseEvent(const char* name, EventValue first, EventValue second);

// Maps one plug-in library (its loader notifications and static construction run) and
// calls its onLoad. False, with a message, if it cannot be loaded.
TALVANE_HOST_API bool LoadPlugin(const std::string& path, std::string* error);
// Loads every plug-in library in folder; returns how many loaded.
TALVANE_HOST_API int LoadPlugins(const std::string& folder, std::string* error);
// For each plug-in, last loaded first: onUnload, join its worker threads, unmap it.
TALVANE_HOST_API void UnloadPlugins();
// Waits for every worker thread started so far.
TALVANE_HOST_API void JoinWorkerThreads();

// The options dialog, headless on Linux.
struct OptionsPageView {
  CTalvanePluginBase* plugin;
  std::u16string title, group, tab;
  std::uint32_t flags;
  CDlgBase* dialog;
};
// Raises "Opt/Initialise" for a new options dialog and returns the pages it got.
TALVANE_HOST_API std::vector<OptionsPageView> OpenOptions();
// The page's controls exist: onDialogInit.
TALVANE_HOST_API bool ShowOptionsPage(const OptionsPageView& page);
// The text a field of the page shows now (number fields as decimal text).
TALVANE_HOST_API std::u16string FieldText(const OptionsPageView& page, int controlId);
// Types text into a field, as the user would.
TALVANE_HOST_API bool SetFieldTextByUser(const OptionsPageView& page, int controlId,
                                         const std::u16string& text);
// The user applies the options: onDialogApply of every page.
TALVANE_HOST_API void ApplyOptions();
// Closes the options dialog; the host deletes each page's dialog.
TALVANE_HOST_API void CloseOptions();

// Everything the host allocated through its text allocator and not yet released.
struct AllocationCounts {
  std::uint64_t allocations;
  std::uint64_t releases;
};
TALVANE_HOST_API AllocationCounts HostAllocationCounts();

// In order: "register <instance>", "construct <module name>", "destruct <module name>",
// one line for each RegisterPluginInstance and each construction and destruction of a
// plug-in base.
TALVANE_HOST_API std::vector<std::string> LoaderLog();

// UTF-8 and UTF-16 conversion; invalid input becomes U+FFFD.
TALVANE_HOST_API std::u16string Utf8ToUtf16(const std::string& text);
TALVANE_HOST_API std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace talvane
