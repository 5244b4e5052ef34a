// Counts of the system calls the network layer makes on open connections, so that tests
// and benchmarks can see what one poll costs without tracing the process.
#pragma once

#include <atomic>
#include <cstdint>

namespace talvane {

enum class NetworkCall { Receive, Send, WaitChange, kCount };

extern std::atomic<std::uint64_t> networkCallCounts[static_cast<int>(NetworkCall::kCount)];

inline void CountNetworkCall(NetworkCall call) {
  networkCallCounts[static_cast<int>(call)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace talvane
