// The parts of the program's system services that read the same on every platform.
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/talvane/program/cli_system.h"

namespace talvane::cli {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool SleepUnlessInterrupted(int milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  KeyboardMode none(KeyboardMode::kWaitOnly);
  // A wake meant for a view's key wait does not cut this sleep short.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || none.WaitForKey(static_cast<int>(left)) != KeyboardMode::kWoken) break;
  }
  return Interrupted();
}

KeyboardMode::KeyboardMode(WaitOnly) {}

// Windows consoles of today take virtual-terminal sequences too; where one does not, the
// view simply scrolls.
std::string ClearScreenSequence() { return "\x1b[H\x1b[2J"; }

}  // namespace talvane::cli
