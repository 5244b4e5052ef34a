#include "platform/talvane/allocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "host/services.h"
#include "platform/talvane/runtime.h"

namespace talvane {
namespace host_memory {

std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::uint64_t> releaseCount{0};

#if TALVANE_HOST_MEMORY_POOLED

FreeList freeLists[kClassCount];

void FreeList::Lock() {
  while (!TryLock()) {
    while (busy.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
}

namespace {

Header* HeaderOf(void* memory) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(memory) - kHeaderBytes);
}

std::uint32_t ClassOf(const FreeList* list) { return static_cast<std::uint32_t>(list - freeLists); }

// Requires the list's lock, which it releases.
void Keep(FreeList& list, Header* header) {
  if (list.kept == kKeptPerClass) {
    list.Unlock();
    return std::free(header);
  }
  list.blocks[list.kept++] = header;
  list.Unlock();
}

// The rare path is kept out of line and reached by a tail call, so that the common one
// (room in the list, an uncontended lock) saves no registers.
[[gnu::noinline]] void KeepWaiting(FreeList& list, Header* header) {
  list.Lock();
  Keep(list, header);
}

}  // namespace

void* TakeWaiting(std::uint32_t sizeClass) {
  FreeList& list = freeLists[sizeClass];
  list.Lock();
  void* block = list.kept != 0 ? list.blocks[--list.kept] : nullptr;
  list.Unlock();
  if (block == nullptr) block = std::malloc(kHeaderBytes + PayloadBytes(sizeClass));
  return block != nullptr ? Hand(block, &list) : nullptr;
}

void* TakeLarge(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - kHeaderBytes) return nullptr;
  void* block = std::malloc(kHeaderBytes + bytes);
  return block != nullptr ? Hand(block, nullptr) : nullptr;
}

namespace {

void* Take(std::size_t bytes) {
  return bytes <= kLargestPooled ? TakePooled(ClassFor(bytes)) : TakeLarge(bytes);
}

void Give(void* memory) {
  Header* header = HeaderOf(memory);
  if (header->mark != kLiveMark) std::abort();  // released twice, or never the host's
  header->mark = kFreeMark;
  FreeList* list = header->list;
  if (list == nullptr) return std::free(header);
  if (!list->TryLock()) [[unlikely]] return KeepWaiting(*list, header);
  Keep(*list, header);
}

std::size_t Kept() {
  std::size_t bytes = 0;
  for (FreeList& list : freeLists) {
    list.Lock();
    bytes += list.kept * (kHeaderBytes + PayloadBytes(ClassOf(&list)));
    list.Unlock();
  }
  return bytes;
}

}  // namespace

#else

namespace {

void* Take(std::size_t bytes) { return TakePlain(bytes); }
void Give(void* memory) { std::free(memory); }
std::size_t Kept() { return 0; }

}  // namespace

#endif

}  // namespace host_memory

void* AllocateHostMemory(std::size_t bytes) { return host_memory::Take(bytes == 0 ? 1 : bytes); }

WideChar* CopyTextToHost(const std::u16string& text) {
  auto* copy = static_cast<char16_t*>(AllocateHostMemory((text.size() + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
  copy[text.size()] = 0;
  return reinterpret_cast<WideChar*>(copy);
}

AllocationCounts HostAllocationCounts() {
  return {host_memory::allocationCount.load(std::memory_order_relaxed),
          host_memory::releaseCount.load(std::memory_order_relaxed)};
}

std::size_t HostMemoryKept() { return host_memory::Kept(); }

}  // namespace talvane

void FreeHostMemory(void* memory) {
  if (memory == nullptr) return;
  talvane::host_memory::releaseCount.fetch_add(1, std::memory_order_relaxed);
  talvane::host_memory::Give(memory);
}
