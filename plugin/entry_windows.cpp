// The loader entry of the plug-in library on Windows. The library is linked with this
// function as its entry point in place of the C runtime's, so the loader hook frames the
// runtime's work: it runs before the runtime starts (and so before thePlugin is built) on
// attach, and after the runtime has finished (and so after thePlugin is destroyed) on detach.
// Thread notifications are deliberately left switched on: the hook wants every one.

#include <windows.h>

#include "plugin/plugin.h"

// The C runtime's own DLL entry: static construction and destruction, its DllMain.
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  // Nothing here may need construction: on attach the C runtime has not run yet, so not
  // even its pseudo-relocations are applied. The hook only calls an imported function.
  if (reason == DLL_PROCESS_DETACH || reason == DLL_THREAD_DETACH) {
    const BOOL runtimeResult = DllMainCRTStartup(instance, reason, reserved);
    const int hookResult = onLoaderNotification(instance, reason, reserved);
    return runtimeResult && hookResult == 1;
  }
  const int hookResult = onLoaderNotification(instance, reason, reserved);
  const BOOL runtimeResult = DllMainCRTStartup(instance, reason, reserved);
  return runtimeResult && hookResult == 1;
}
