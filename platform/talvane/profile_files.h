// The files of a profile folder, behind the few operations the settings store needs.
#pragma once

#include <cstdint>
#include <string>

namespace talvane {

// Creates the folder (for its owner only) if it is missing, and makes sure that it is a
// folder this process can read. A folder it may read but not write is still a profile:
// *writable is then false and *whyNotWritable says why, and only writes fail.
bool PrepareFolder(const std::string& folder, bool* writable, std::string* whyNotWritable, std::string* error);

enum class FileRead { Read, Missing, Failed };
FileRead ReadWholeFile(const std::string& path, std::string* contents, std::string* error);

// Writes a temporary file beside path (readable by its owner only), flushes it to the
// disk and renames it over path, so that path holds either the old or the new contents
// whatever happens; on failure the old file is left as it was.
bool ReplaceFile(const std::string& path, const std::string& contents, std::string* error);

// The profile's advisory lock, held while this lives: an exclusive lock (flock on POSIX,
// LockFileEx on Windows) on the lock file in the folder, which is made when missing and
// then left there, since removing it would let two writers lock two different files.
// Taking it waits for whichever process holds it. Readers take none: a file is only ever
// replaced whole, so they never see half of one.
class ProfileLock {
 public:
  ProfileLock(const std::string& folder, std::string* error);
  ~ProfileLock();
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

  bool held() const { return handle_ != kNotHeld; }

 private:
  static constexpr std::intptr_t kNotHeld = -1;
  std::intptr_t handle_ = kNotHeld;
};

}  // namespace talvane
