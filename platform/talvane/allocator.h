// The one allocator behind every text the host makes for a plug-in, with counters that
// tests and benchmarks read to prove that nothing leaks.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/types.h"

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

// Null only when the system is out of memory. Released with FreeHostMemory.
void* AllocateHostMemory(std::size_t bytes);
// A new NUL-terminated host text holding text.
WideChar* CopyTextToHost(const std::u16string& text);

// The allocator's common case, inlined where texts are made: the poll makes seven of
// them, and a call with its own checks would cost about as much as making the text.
namespace host_memory {

// Relaxed: the counts are read after the work they measure has been joined.
extern std::atomic<std::uint64_t> allocationCount;
extern std::atomic<std::uint64_t> releaseCount;

// Payloads of 16, 32, ..., 2048 bytes; 1..16 bytes give class 0, 17..32 class 1, and so on.
constexpr int kClassCount = 8;
constexpr std::size_t PayloadBytes(std::uint32_t sizeClass) { return std::size_t{16} << sizeClass; }
constexpr std::size_t kLargestPooled = PayloadBytes(kClassCount - 1);
constexpr std::uint32_t ClassFor(std::size_t bytes) {
  return static_cast<std::uint32_t>(std::bit_width((bytes - 1) | 15) - 4);
}

#if TALVANE_HOST_MEMORY_POOLED

// A poll hands out seven short texts and the tracker releases them at once, so keeping
// released blocks by size for the next poll takes malloc and free off that path. Each
// block begins with a header that names its list, so that a release needs only the
// pointer; blocks above the largest class come from malloc and go back to it.
constexpr std::size_t kHeaderBytes = 16;  // keeps the text 16-byte aligned
// Blocks kept per class beyond those in use: a few polls' worth, so that memory stays
// flat however many texts come and go (at most about 260 KiB in all).
constexpr std::uint32_t kKeptPerClass = 64;

// A text released twice would be kept twice and then handed to two owners; the mark
// catches the common case of a release right after a release.
constexpr std::uint32_t kLiveMark = 0x54584554;  // "TEXT"
constexpr std::uint32_t kFreeMark = 0x45455246;  // "FREE"

struct FreeList;

struct Header {
  std::uint32_t mark;
  // Null for a block above the largest class. Set when the block is made: a kept block
  // goes back to the list it came from, so that handing it out again leaves this be.
  FreeList* list;
};
static_assert(sizeof(Header) <= kHeaderBytes);

// One lock per class, held for a handful of instructions: a spin is cheaper than a
// mutex here, and a holder that was preempted gets the processor back by a yield. The
// kept blocks are a stack in an array, so that keeping one writes nothing into it; each
// is held as the memory its owner had, just past its header.
struct alignas(64) FreeList {
  std::atomic<bool> busy{false};
  std::uint32_t kept = 0;
  void* texts[kKeptPerClass] = {};

  bool TryLock() { return !busy.exchange(true, std::memory_order_acquire); }
  void Lock();
  void Unlock() { busy.store(false, std::memory_order_release); }
};

// Constant-initialised and trivially destroyed: texts may still be released by a
// plug-in's exit handlers after this library's static destructors have run.
extern FreeList freeLists[kClassCount];

inline Header* HeaderOf(void* memory) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(memory) - kHeaderBytes);
}

// Every block handed out passes through here, so that each is counted once.
[[gnu::always_inline]] inline void* Hand(void* memory) {
  HeaderOf(memory)->mark = kLiveMark;
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  return memory;
}

// The rare paths: a busy or empty list, a block above the largest class.
void* TakeWaiting(std::uint32_t sizeClass);
void* TakeLarge(std::size_t bytes);

// A kept block of the class if one can be had without waiting, else null: for callers
// that would rather take a slower path of their own than wait here.
[[gnu::always_inline]] inline void* TryTakeKept(std::uint32_t sizeClass) {
  FreeList& list = freeLists[sizeClass];
  if (!list.TryLock()) [[unlikely]] return nullptr;
  if (list.kept == 0) [[unlikely]] {
    list.Unlock();
    return nullptr;
  }
  void* memory = list.texts[--list.kept];
  list.Unlock();
  return Hand(memory);
}

[[gnu::always_inline]] inline void* TakePooled(std::uint32_t sizeClass) {
  void* memory = TryTakeKept(sizeClass);
  return memory != nullptr ? memory : TakeWaiting(sizeClass);
}

// A block for `bytes`, or null when none can be had at once: the caller then takes a
// general path of its own. Requires 0 < bytes and ClassFor(bytes) == kClass: a caller
// that knows the class from the length it has already tested saves working it out.
template <std::uint32_t kClass>
[[gnu::always_inline]] inline void* TryTakeInClass(std::size_t) {
  static_assert(kClass < kClassCount);
  return TryTakeKept(kClass);
}

#else

// Exactly the bytes asked for, so that the checks see every byte past the text.
inline void* TakePlain(std::size_t bytes) {
  void* memory = std::malloc(bytes);
  if (memory != nullptr) allocationCount.fetch_add(1, std::memory_order_relaxed);
  return memory;
}

template <std::uint32_t kClass>
inline void* TryTakeInClass(std::size_t bytes) {
  return TakePlain(bytes);
}

#endif

}  // namespace host_memory
}  // namespace talvane
