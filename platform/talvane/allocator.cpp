#include "platform/talvane/allocator.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "host/services.h"
#include "platform/talvane/runtime.h"

// Under AddressSanitizer every text is a plain malloc block, so that a text used after
// its release, released twice or never released is reported where it happens; a pool
// would hide all three.
#if defined(__SANITIZE_ADDRESS__)
#define TALVANE_HOST_MEMORY_POOLED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVANE_HOST_MEMORY_POOLED 0
#endif
#endif
#ifndef TALVANE_HOST_MEMORY_POOLED
#define TALVANE_HOST_MEMORY_POOLED 1
#endif

namespace talvane {
namespace {

// Relaxed: the counts are read after the work they measure has been joined.
std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::uint64_t> releaseCount{0};

#if TALVANE_HOST_MEMORY_POOLED

// A poll hands out seven short texts and the tracker releases them at once, so keeping
// released blocks by size for the next poll takes malloc and free off that path. Each
// block begins with a header that names its class, so that a release needs only the
// pointer; blocks above the largest class come from malloc and go back to it.
constexpr std::size_t kHeaderBytes = 16;  // keeps the text 16-byte aligned
constexpr int kClassCount = 8;            // payloads of 16, 32, ..., 2048 bytes
constexpr std::size_t kLargestPooled = std::size_t{16} << (kClassCount - 1);
// Blocks kept per class beyond those in use: a few polls' worth, so that memory stays
// flat however many texts come and go (at most about 260 KiB in all).
constexpr std::uint32_t kKeptPerClass = 64;
constexpr std::uint32_t kLargeClass = 0xFF;

// A text released twice would be linked into its list twice and then handed to two
// owners; the mark catches the common case of a release right after a release.
constexpr std::uint32_t kLiveMark = 0x54584554;  // "TEXT"
constexpr std::uint32_t kFreeMark = 0x45455246;  // "FREE"

struct Header {
  std::uint32_t mark;
  std::uint32_t sizeClass;
};
static_assert(sizeof(Header) <= kHeaderBytes);

struct FreeBlock {
  FreeBlock* next;
};

// One lock per class, held for a handful of instructions: a spin is cheaper than a
// mutex here, and a holder that was preempted gets the processor back by the yield.
struct alignas(64) FreeList {
  std::atomic<bool> busy{false};
  FreeBlock* head = nullptr;
  std::uint32_t kept = 0;

  bool TryLock() { return !busy.exchange(true, std::memory_order_acquire); }
  void Lock() {
    while (!TryLock()) {
      while (busy.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void Unlock() { busy.store(false, std::memory_order_release); }
};

// Constant-initialised and trivially destroyed: texts may still be released by a
// plug-in's exit handlers after this library's static destructors have run.
FreeList freeLists[kClassCount];

constexpr std::size_t PayloadBytes(std::uint32_t sizeClass) { return std::size_t{16} << sizeClass; }

// 1..16 bytes give class 0, 17..32 class 1, and so on.
std::uint32_t ClassFor(std::size_t bytes) {
  return static_cast<std::uint32_t>(std::bit_width((bytes - 1) | 15) - 4);
}

Header* HeaderOf(void* memory) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(memory) - kHeaderBytes);
}

// Every block handed out passes through here, so that each is counted once.
void* Hand(void* block, std::uint32_t sizeClass) {
  auto* header = static_cast<Header*>(block);
  header->mark = kLiveMark;
  header->sizeClass = sizeClass;
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  return static_cast<unsigned char*>(block) + kHeaderBytes;
}

// The rare paths are kept out of line and reached by tail calls, so that the common one
// (a kept block, an uncontended lock) saves no registers.

[[gnu::noinline]] void* TakeFresh(std::size_t bytes, std::uint32_t sizeClass) {
  if (bytes > std::numeric_limits<std::size_t>::max() - kHeaderBytes) return nullptr;
  void* block = std::malloc(kHeaderBytes + (sizeClass == kLargeClass ? bytes : PayloadBytes(sizeClass)));
  return block != nullptr ? Hand(block, sizeClass) : nullptr;
}

FreeBlock* Pop(FreeList& list) {
  FreeBlock* block = list.head;
  if (block != nullptr) {
    list.head = block->next;
    --list.kept;
  }
  list.Unlock();
  return block;
}

[[gnu::noinline]] void* TakeContended(std::size_t bytes, std::uint32_t sizeClass) {
  FreeList& list = freeLists[sizeClass];
  list.Lock();
  FreeBlock* block = Pop(list);
  if (block == nullptr) return TakeFresh(bytes, sizeClass);
  return Hand(reinterpret_cast<unsigned char*>(block) - kHeaderBytes, sizeClass);
}

void* Take(std::size_t bytes) {
  if (bytes > kLargestPooled) return TakeFresh(bytes, kLargeClass);
  const std::uint32_t sizeClass = ClassFor(bytes);
  FreeList& list = freeLists[sizeClass];
  if (!list.TryLock()) return TakeContended(bytes, sizeClass);
  FreeBlock* block = Pop(list);
  if (block == nullptr) return TakeFresh(bytes, sizeClass);
  return Hand(reinterpret_cast<unsigned char*>(block) - kHeaderBytes, sizeClass);
}

// Requires the list's lock, which it releases.
void Push(FreeList& list, void* memory) {
  if (list.kept >= kKeptPerClass) {
    list.Unlock();
    std::free(HeaderOf(memory));
    return;
  }
  auto* block = static_cast<FreeBlock*>(memory);
  block->next = list.head;
  list.head = block;
  ++list.kept;
  list.Unlock();
}

[[gnu::noinline]] void GiveContended(void* memory, std::uint32_t sizeClass) {
  FreeList& list = freeLists[sizeClass];
  list.Lock();
  Push(list, memory);
}

void Give(void* memory) {
  Header* header = HeaderOf(memory);
  if (header->mark != kLiveMark) std::abort();  // released twice, or never the host's
  header->mark = kFreeMark;
  const std::uint32_t sizeClass = header->sizeClass;
  if (sizeClass == kLargeClass) return std::free(header);
  FreeList& list = freeLists[sizeClass];
  if (!list.TryLock()) return GiveContended(memory, sizeClass);
  Push(list, memory);
}

std::size_t Kept() {
  std::size_t bytes = 0;
  for (std::uint32_t sizeClass = 0; sizeClass < kClassCount; ++sizeClass) {
    FreeList& list = freeLists[sizeClass];
    list.Lock();
    bytes += list.kept * (kHeaderBytes + PayloadBytes(sizeClass));
    list.Unlock();
  }
  return bytes;
}

#else

void* Take(std::size_t bytes) {
  void* memory = std::malloc(bytes);
  if (memory != nullptr) allocationCount.fetch_add(1, std::memory_order_relaxed);
  return memory;
}
void Give(void* memory) { std::free(memory); }
std::size_t Kept() { return 0; }

#endif

}  // namespace

void* AllocateHostMemory(std::size_t bytes) { return Take(bytes == 0 ? 1 : bytes); }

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

std::size_t HostMemoryKept() { return Kept(); }

}  // namespace talvane

void FreeHostMemory(void* memory) {
  if (memory == nullptr) return;
  talvane::releaseCount.fetch_add(1, std::memory_order_relaxed);
  talvane::Give(memory);
}
