#include <windows.h>

#include "platform/talvane/library.h"
#include "platform/talvane/win32_text.h"

namespace talvane {

const char* const kLibrarySuffix = ".dll";

LibraryHandle OpenLibrary(const std::string& path, std::string* error) {
  // A plug-in's own dependencies are looked for beside it first, then where the system
  // looks for the program's: never in the current folder.
  // That search takes only a full path.
  const std::wstring given = WindowsText(path);
  std::wstring full(MAX_PATH, L'\0');
  DWORD length = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size()) {
    full.resize(length);
    length = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0 || length >= full.size()) {
    if (error != nullptr) *error = SystemMessage(GetLastError());
    return nullptr;
  }
  full.resize(length);
  HMODULE library = LoadLibraryExW(full.c_str(), nullptr,
                                   LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (library == nullptr && error != nullptr) *error = SystemMessage(GetLastError());
  return library;
}

void CloseLibrary(LibraryHandle library) {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

// Asks the memory manager, not the loader: this runs while the module table is locked,
// and a plug-in's thread notifications wait for that lock under the loader's own lock.
const void* ImageOf(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (address == nullptr || VirtualQuery(address, &region, sizeof region) != sizeof region ||
      region.Type != MEM_IMAGE)
    return nullptr;
  return region.AllocationBase;
}

}  // namespace talvane
