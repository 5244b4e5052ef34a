// The parts of the program's system services that read the same on every platform.
#include <cstdlib>
#include <string>

#include "platform/talvane/program/cli_system.h"

namespace talvane::cli {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool SleepUnlessInterrupted(int milliseconds) {
  KeyboardMode none(KeyboardMode::kWaitOnly);
  none.WaitForKey(milliseconds);
  return Interrupted();
}

KeyboardMode::KeyboardMode(WaitOnly) {}

// Windows consoles of today take virtual-terminal sequences too; where one does not, the
// view simply scrolls.
std::string ClearScreenSequence() { return "\x1b[H\x1b[2J"; }

}  // namespace talvane::cli
