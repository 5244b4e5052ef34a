#include "platform/talvane/allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "host/services.h"
#include "platform/talvane/runtime.h"

namespace talvane {
namespace {

// Relaxed: the counts are read after the work they measure has been joined.
std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::uint64_t> releaseCount{0};

}  // namespace

void* AllocateHostMemory(std::size_t bytes) {
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory != nullptr) allocationCount.fetch_add(1, std::memory_order_relaxed);
  return memory;
}

WideChar* CopyTextToHost(const std::u16string& text) {
  auto* copy = static_cast<char16_t*>(AllocateHostMemory((text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = 0;
  return reinterpret_cast<WideChar*>(copy);
}

AllocationCounts HostAllocationCounts() {
  return {allocationCount.load(std::memory_order_relaxed), releaseCount.load(std::memory_order_relaxed)};
}

}  // namespace talvane

void FreeHostMemory(void* memory) {
  if (memory == nullptr) return;
  talvane::releaseCount.fetch_add(1, std::memory_order_relaxed);
  std::free(memory);
}
