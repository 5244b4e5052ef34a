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

std::uint32_t ClassOf(const FreeList* list) { return static_cast<std::uint32_t>(list - freeLists); }

// A block above the largest class, or one more than its list keeps.
[[gnu::noinline]] void FreeBlock(void* memory) { std::free(HeaderOf(memory)); }

// Requires the list's lock, which it releases.
void Keep(FreeList& list, void* memory) {
  if (list.kept == kKeptPerClass) {
    list.Unlock();
    return FreeBlock(memory);
  }
  list.texts[list.kept++] = memory;
  list.Unlock();
}

// The rare path is kept out of line and reached by a tail call, so that the common one
// (room in the list, an uncontended lock) saves no registers.
[[gnu::noinline]] void KeepWaiting(FreeList& list, void* memory) {
  list.Lock();
  Keep(list, memory);
}

}  // namespace

// A block made here is given its list once: it goes back to that list each time.
void* TakeWaiting(std::uint32_t sizeClass) {
  FreeList& list = freeLists[sizeClass];
  list.Lock();
  void* memory = list.kept != 0 ? list.texts[--list.kept] : nullptr;
  list.Unlock();
  if (memory == nullptr) {
    auto* block = static_cast<unsigned char*>(std::malloc(kHeaderBytes + PayloadBytes(sizeClass)));
    if (block == nullptr) return nullptr;
    reinterpret_cast<Header*>(block)->list = &list;
    memory = block + kHeaderBytes;
  }
  return Hand(memory);
}

void* TakeLarge(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - kHeaderBytes) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kHeaderBytes + bytes));
  if (block == nullptr) return nullptr;
  reinterpret_cast<Header*>(block)->list = nullptr;
  return Hand(block + kHeaderBytes);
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
  if (list == nullptr) return FreeBlock(memory);
  if (!list->TryLock()) [[unlikely]] return KeepWaiting(*list, memory);
  Keep(*list, memory);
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
