// Ownership of texts the host makes for the plug-in.
#pragma once

#include <memory>

#include "host/services.h"

struct HostMemoryRelease {
  void operator()(void* memory) const { FreeHostMemory(memory); }
};

// A text made by the host and released through it.
template <class Char>
using HostText = std::unique_ptr<Char, HostMemoryRelease>;
