// The loader entry of the plug-in library on Linux, where there are no loader
// notifications: process attach and detach are made from the library's own start-up and
// exit lists so that they frame the static objects as the Windows loader does.

#include <cstdlib>

#include "plugin/plugin.h"

// Identifies this library to the host (dladdr maps it to the module).
extern "C" void* __dso_handle;

namespace {

constexpr std::uint32_t kProcessDetach = 0;
constexpr std::uint32_t kProcessAttach = 1;

void DetachProcess() { onLoaderNotification(&__dso_handle, kProcessDetach, nullptr); }

// Priority 101 runs before the default-priority constructors, so before thePlugin is built;
// the exit handler registered here runs after thePlugin's destructor, which is registered later.
__attribute__((constructor(101))) void AttachProcess() {
  onLoaderNotification(&__dso_handle, kProcessAttach, nullptr);
  std::atexit(&DetachProcess);
}

}  // namespace
