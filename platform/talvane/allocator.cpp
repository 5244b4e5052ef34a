#include "platform/talvane/allocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "host/services.h"
#include "platform/talvane/runtime.h"

namespace talvane {
namespace {

// Relaxed: the counts are read after the work they measure has been joined. Constant-
// initialised and trivially destroyed, since a plug-in's exit handlers may still release
// texts after this library's static destructors have run.
std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::uint64_t> releaseCount{0};
std::atomic<std::uint64_t> bytesInUse{0};
std::atomic<ReleaseObserver> releaseObserver{nullptr};

// A text released twice, or memory the host never handed out, would corrupt the heap
// wherever it next broke; the mark stops the process at the release instead. It cannot
// tell a block that malloc has since handed out again as a new text, only the common
// case of a release after a release.
constexpr std::uint32_t kLiveMark = 0x54584554;  // "TEXT"
constexpr std::uint32_t kFreeMark = 0x45455246;  // "FREE"

// Aligned as malloc aligns, so that the text after it is too.
struct alignas(std::max_align_t) Header {
  std::uint32_t mark;
  std::size_t bytes;  // asked for, without the header
};

}  // namespace

void* AllocateHostMemory(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + bytes));
  if (header == nullptr) return nullptr;
  header->mark = kLiveMark;
  header->bytes = bytes;
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  bytesInUse.fetch_add(bytes, std::memory_order_relaxed);
  return header + 1;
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

std::size_t HostMemoryInUse() { return static_cast<std::size_t>(bytesInUse.load(std::memory_order_relaxed)); }

void ObserveHostReleases(ReleaseObserver observer) { releaseObserver.store(observer); }

}  // namespace talvane

void FreeHostMemory(void* memory) {
  if (memory == nullptr) return;
  auto* header = static_cast<talvane::Header*>(memory) - 1;
  if (header->mark != talvane::kLiveMark) std::abort();  // released twice, or never the host's
  header->mark = talvane::kFreeMark;
  talvane::releaseCount.fetch_add(1, std::memory_order_relaxed);
  talvane::bytesInUse.fetch_sub(header->bytes, std::memory_order_relaxed);
  // Whichever text held a password (the one the store hands out, a copy of it in UTF-8 or
  // UTF-16, a field's text) leaves nothing of it to a later reader of the heap or to a
  // dump of the process; the host cannot tell which texts those are, so every one goes.
  talvane::WipeMemory(memory, header->bytes);
  if (const talvane::ReleaseObserver observer = talvane::releaseObserver.load()) observer(memory, header->bytes);
  std::free(header);
}
