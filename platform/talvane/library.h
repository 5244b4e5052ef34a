// Mapping plug-in libraries into the process: the operating system's loader, behind the
// few operations the module table needs.
#pragma once

#include <string>

namespace talvane {

using LibraryHandle = void*;

// The file name ending of a plug-in library on this system.
extern const char* const kLibrarySuffix;

// Maps the library and runs its start-up (its loader hook and static construction).
// Null, with the loader's message, on failure.
LibraryHandle OpenLibrary(const std::string& path, std::string* error);
// Runs the library's exit list (static destruction, then its loader hook) and unmaps it.
void CloseLibrary(LibraryHandle library);
// The start of the mapped image that holds address; null when no image holds it.
const void* ImageOf(const void* address);

}  // namespace talvane
