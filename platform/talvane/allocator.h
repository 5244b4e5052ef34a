// The one allocator behind every text the host makes for a plug-in, with counters that
// tests and benchmarks read to prove that nothing leaks.
#pragma once

#include <cstddef>
#include <string>

#include "host/types.h"

namespace talvane {

// Null only when the system is out of memory. Released with FreeHostMemory, which stops
// the process on a block released twice or never handed out here.
void* AllocateHostMemory(std::size_t bytes);
// A new NUL-terminated host text holding text.
WideChar* CopyTextToHost(const std::u16string& text);

}  // namespace talvane
