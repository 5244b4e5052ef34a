// The fault seam of the profile's files: nothing is failed unless a test asks.
#include <atomic>

#include "platform/talvane/settings/profile_files.h"
#include "platform/talvane/runtime.h"

namespace talvane {
namespace {

std::atomic<FileFaults> faults{nullptr};

}  // namespace

void SetFileFaults(FileFaults function) { faults.store(function); }

int FileStepFault(const char* step) {
  const FileFaults function = faults.load();
  return function != nullptr ? function(step) : 0;
}

}  // namespace talvane
