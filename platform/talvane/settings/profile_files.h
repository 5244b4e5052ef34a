// The files of a profile folder, behind the few operations the settings store needs.
#pragma once

#include <cstddef>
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

// Where a write to path lands: path itself or, when it is a symbolic link (a settings
// file kept in a dotfiles folder), the file that the link names, through links to links,
// whether that file exists yet or not.
std::string ResolveLinks(const std::string& path);

// Writes a temporary file beside the file path names (readable by its owner only),
// flushes it to the disk and renames it over that file, so that it holds either the old
// or the new contents whatever happens; on failure the old file is left as it was. A path
// that is a symbolic link stays one: the file it names is replaced, in that file's own
// folder. A file whose owner took away their own write permission is not replaced: the
// failure says so. Every failure names the file and the system's words for what failed.
bool ReplaceFile(const std::string& path, const std::string& contents, std::string* error);

// Removes the temporary files that writers killed before their rename left beside the
// file path names, through a link beside the file it names (those ReplaceFile makes, and
// on POSIX the key's maker). The caller makes sure that
// none of them is still being written: the settings' writers hold the profile's lock
// while theirs exists.
void RemoveLeftoverTemporaries(const std::string& path);

// The fault seam, as LevelDB's tests wrap its Env to fail the call they want to break:
// each step that changes a profile's files (making a file, writing, flushing, closing,
// renaming, linking, and opening the lock file) asks first whether a test wants it to
// fail. 0 takes the step; anything else is the system's error code (errno on POSIX, a
// system error code on Windows) that it fails with instead. See SetFileFaults.
int FileStepFault(const char* step);
// True, with the system's error set to the fault (errno on POSIX, the last error on
// Windows), when a test fails this step.
bool StepFails(const char* step);
// POSIX: writes every byte; empty when it did, else what failed in the system's words.
std::string WriteAllBytes(int file, const void* bytes, std::size_t size);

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
