// The files of a profile folder, behind the few operations the settings store needs.
#pragma once

#include <cstdint>
#include <string>

namespace talvane {

// Creates the folder (for its owner only) if it is missing, and makes sure that it is a
// folder this process can read. A folder it may read but not write is still a profile:
// *writable is then false and *whyNotWritable says why, and only writes fail.
bool PrepareFolder(const std::string& folder, bool* writable, std::string* whyNotWritable, std::string* error);

// Which file a path names and how it stood: a file replaced by a rename is another file,
// and one changed in place has another size or time of its last change. Two looks at a
// path that give equal identities saw the same contents.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0, file = 0, size = 0;
  std::int64_t modified = 0;  // in the system's own unit, compared only
  bool operator==(const FileIdentity&) const = default;
};
// The path's identity now; one that does not exist, or cannot be looked at, has exists
// false.
FileIdentity IdentifyFile(const std::string& path);

enum class FileRead { Read, Missing, Failed };
// *identity, when given, is that of the very file whose contents were read.
FileRead ReadWholeFile(const std::string& path, std::string* contents, std::string* error,
                       FileIdentity* identity = nullptr);

// Where a writer's temporary file for path goes: beside it, so that a rename stays on one
// volume, named a dot, path's file name, a dot, what is unique to the writer, and
// ".tmp" (".settings.ini.Xq3b9Z.tmp"). No user names a file so, and only files of exactly
// that form are ever removed as what killed writers left: a user's own
// "settings.ini.backup" beside the settings is never touched.
std::string TemporaryPath(const std::string& path, const std::string& unique);
inline constexpr char kTemporarySuffix[] = ".tmp";
// POSIX: makes a new temporary file for path (mode 0600) and opens it; its descriptor, or
// -1 with errno set. *temporary is its path.
int MakeTemporaryFile(const std::string& path, std::string* temporary);

// Writes a temporary file beside path (readable by its owner only), flushes it to the
// disk and renames it over path, so that path holds either the old or the new contents
// whatever happens; on failure the old file is left as it was.
bool ReplaceFile(const std::string& path, const std::string& contents, std::string* error);

// Removes the temporary files that writers killed before their rename left beside path
// (those ReplaceFile makes, and on POSIX the key's maker). The caller makes sure that
// none of them is still being written: the settings' writers hold the profile's lock
// while theirs exists.
void RemoveLeftoverTemporaries(const std::string& path);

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
