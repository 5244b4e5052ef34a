// The runtime's own tables: built on first use, never destroyed, emptied at the host's
// end (ReleaseHostTables in runtime.h).
#pragma once

#include <new>

namespace talvane {

// The one T of the process, in static storage rather than on the heap and without a
// destructor: a plug-in library still mapped at process exit runs its exit list after
// this library's statics are gone, and what it calls (RegisterPluginInstance, a text's
// release) must still find the table whole. Once emptied, a table holds no heap memory,
// so nothing of the runtime is left for a leak checker to find.
template <class T>
T& NeverDestroyed() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = new (storage) T();
  return *object;
}

// Each empties one table; ReleaseHostTables calls them all.
void ReleaseModuleTable();
void ReleaseSettingsStore();
void ReleaseNetHandleTable();

}  // namespace talvane
