#include <dlfcn.h>

#include "platform/talvane/library.h"

namespace talvane {

const char* const kLibrarySuffix = ".so";

LibraryHandle OpenLibrary(const std::string& path, std::string* error) {
  // RTLD_LOCAL: plug-ins must not resolve each other's symbols by accident, only the
  // host's, which they link against.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr && error != nullptr) {
    const char* message = dlerror();
    *error = message != nullptr ? message : "cannot be mapped";
  }
  return library;
}

void CloseLibrary(LibraryHandle library) {
  if (library != nullptr) dlclose(library);
}

const void* ImageOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

}  // namespace talvane
