/*
 * Reads, identifies and replaces files on POSIX systems, and makes processes that share a folder
 * take turns through a lock file. A replacement goes to a temporary file beside the target, is
 * flushed, and is then renamed over it, so a reader sees the old contents or the new, not a
 * mixture. Links are resolved first, so the link itself survives and the file it points to is
 * replaced. Temporary names follow one pattern, by which the cleanup later recognises leftovers.
 * Failed system calls are told through errno, which StepFails also sets, so a fault it raises
 * takes the same path as a real one.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/talvane/settings/profile_files.h"

namespace talvane {
namespace {

std::string Describe(const std::string& path, int error) { return path + ": " + std::strerror(error); }

}  // namespace

// Returns an empty string on success, otherwise the reason. A write may take only part: if 4 of 10
// bytes go, next moves on by 4 and the loop tries the other 6. The file stays open for the caller
// to close, also on failure.
std::string WriteAllBytes(int file, const void* bytes, std::size_t size) {
  const char* next = static_cast<const char*>(bytes);
  std::size_t left = size;
  while (left > 0) {
    if (StepFails("write")) return std::strerror(errno);
    ssize_t count = write(file, next, left);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::strerror(errno);
    // A count of zero sets no errno, and trying again could loop for ever.
    if (count == 0) return "the system took none of the bytes written";
    next += count;
    left -= static_cast<std::size_t>(count);
  }
  return "";
}

namespace {

// Without a slash the folder is the current one: "a" gives ".", "/a" gives "/", and "/a/b" gives
// "/a".
std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

FileIdentity IdentityOf(const struct stat& status) {
  FileIdentity identity;
  identity.exists = true;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.file = static_cast<std::uint64_t>(status.st_ino);
  identity.size = static_cast<std::uint64_t>(status.st_size);
  // Nanoseconds in one number: 5 s and 20 ns become 5000000020. The cast comes before the
  // multiplication so that a narrow time_t cannot overflow.
  identity.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  return identity;
}

// What mkstemps makes of TemporaryPath(NAME, "XXXXXX"): six letters or digits in the middle.
constexpr char kUniqueTemplate[] = "XXXXXX";
constexpr std::size_t kUniqueLength = sizeof kUniqueTemplate - 1;
// This needs kTemporarySuffix to be an array; sizeof a pointer would not give the text's length.
constexpr std::size_t kSuffixLength = sizeof kTemporarySuffix - 1;

// The length is compared first, which keeps the subtraction and the indexes below in range. For
// the base "settings", before is ".settings." with 10 characters, so the unique part is at 10 to
// 15.
bool IsTemporaryOf(const std::string& name, const std::string& base) {
  const std::string before = "." + base + ".";
  if (name.size() != before.size() + kUniqueLength + kSuffixLength || name.compare(0, before.size(), before) != 0 ||
      name.compare(name.size() - kSuffixLength, kSuffixLength, kTemporarySuffix) != 0)
    return false;
  for (std::size_t i = before.size(); i < before.size() + kUniqueLength; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// Callers put this before the real call in an || chain, so a fault skips that call and errno is
// read as usual. Without a fault, errno is not set here.
bool StepFails(const char* step) {
  const int fault = FileStepFault(step);
  if (fault != 0) errno = fault;
  return fault != 0;
}

// Follows links in the last part of the path only. A relative target counts from the link's own
// folder: "/a/b" pointing to "c/d" becomes "/a/c/d". A link to a missing file gives that file's
// path, so it can be created there.
std::string ResolveLinks(const std::string& path) {
  // As many links as the system itself follows; past that, open() fails and says so.
  constexpr int kMostLinks = 40;
  std::string at = path;
  for (int followed = 0; followed < kMostLinks; ++followed) {
    struct stat status {};
    if (lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return at;
    // readlink cuts a long target short without an error; the spare byte lets a full buffer reveal
    // that the target grew after lstat.
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t length = readlink(at.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return at;  // changed as it was read
    target.resize(static_cast<std::size_t>(length));
    at = target.front() == '/' ? target : FolderOf(at) + "/" + target;
  }
  return at;
}

// A folder that can be read but not written is a success, with *writable false and the reason in
// *whyNotWritable. False is for a folder that cannot be used at all.
bool PrepareFolder(const std::string& folder, bool* writable, std::string* whyNotWritable, std::string* error) {
  struct stat status {};
  if (stat(folder.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      *error = std::strerror(errno);
      return false;
    }
    // Each missing parent too, as `mkdir -p` would.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
      // For "/a/b" the parts are "/a" and then "/a/b"; at npos, substr yields the whole path.
      // EEXIST is accepted because parents may exist already or another process may make them
      // meanwhile.
      std::string part = folder.substr(0, slash);
      if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = (slash == std::string::npos ? std::string("it cannot be made: ")
                                             : "the folder " + part + " above it cannot be made: ") +
                 std::strerror(errno);
        return false;
      }
      // Must come before the loop's step: npos + 1 wraps to 0, and the search would start over.
      if (slash == std::string::npos) break;
    }
    if (stat(folder.c_str(), &status) != 0) {
      *error = std::strerror(errno);
      return false;
    }
  }
  if (!S_ISDIR(status.st_mode)) {
    *error = "it is not a folder";
    return false;
  }
  if (faccessat(AT_FDCWD, folder.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    *error = std::string("it cannot be read: ") + std::strerror(errno);
    return false;
  }
  // Asked of the kernel for this process's effective identity, which is what a write
  // meets: it knows read-only mounts and immutable folders as well as the permission
  // bits, and lets root pass those as a write by root would. Making and removing a file
  // to find out would cost every run two changes to the folder.
  *writable = faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  if (!*writable) *whyNotWritable = Describe(folder, errno) + " (cannot write in it)";
  return true;
}

FileIdentity IdentifyFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {};
  return IdentityOf(status);
}

// Missing leaves all the outputs untouched. After a failed read, *contents may hold the part read
// so far.
FileRead ReadWholeFile(const std::string& path, std::string* contents, std::string* error, FileIdentity* identity) {
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    if (errno == ENOENT) return FileRead::Missing;
    *error = Describe(path, errno);
    return FileRead::Failed;
  }
  // Taken from the open file rather than the path, so it describes the file being read even if a
  // rename replaces the path meanwhile.
  if (identity != nullptr) {
    struct stat status {};
    *identity = fstat(file, &status) == 0 ? IdentityOf(status) : FileIdentity{};
  }
  contents->clear();
  char chunk[4096];
  for (;;) {
    ssize_t count = read(file, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      *error = Describe(path, errno);
      close(file);
      return FileRead::Failed;
    }
    if (count == 0) break;
    contents->append(chunk, static_cast<std::size_t>(count));
  }
  close(file);
  return FileRead::Read;
}

// The temporary file shares the target's folder because rename cannot cross file systems.
std::string TemporaryPath(const std::string& path, const std::string& unique) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name) + "." + path.substr(name) + "." + unique + kTemporarySuffix;
}

int MakeTemporaryFile(const std::string& path, std::string* temporary) {
  *temporary = TemporaryPath(path, kUniqueTemplate);
  if (StepFails("make")) return -1;
  // Fills in the X's in place, so *temporary then holds the real name. The caller must close the
  // file and rename or unlink it.
  return mkstemps(temporary->data(), static_cast<int>(kSuffixLength));  // mode 0600
}

bool ReplaceFile(const std::string& link, const std::string& contents, std::string* error) {
  const std::string path = ResolveLinks(link);
  struct stat status {};
  // rename asks for permission on the folder, not on the old file, so without this check a file of
  // mode 0444 would be replaced.
  if (stat(path.c_str(), &status) == 0 && (status.st_mode & S_IWUSR) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    *error = path + " is read-only (mode " + mode + "), and is left as its owner made it; make it writable " +
             "(chmod u+w) to change it";
    return false;
  }
  std::string temporary;
  int file = MakeTemporaryFile(path, &temporary);
  if (file < 0) {
    *error = Describe(FolderOf(path), errno);
    return false;
  }
  std::string failure = WriteAllBytes(file, contents.data(), contents.size());
  // Flushed before the rename, or a crash could leave the new name on incomplete contents.
  if (failure.empty() && (StepFails("flush") || fsync(file) != 0)) failure = std::strerror(errno);
  if (!failure.empty()) {
    *error = path + ": " + failure;
    close(file);
    unlink(temporary.c_str());
    return false;
  }
  const bool closed = close(file) == 0;
  if (StepFails("close") || !closed || StepFails("rename") || rename(temporary.c_str(), path.c_str()) != 0) {
    *error = Describe(path, errno);
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself must reach the disk, or a crash could bring back the old file.
  int folder = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures here do not change the result, since the new contents are already in place.
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return true;
}

// A name does not tell a dead writer's file from a live one's, so writers must be kept out
// meanwhile or cope with losing their temporary file.
void RemoveLeftoverTemporaries(const std::string& link) {
  const std::string path = ResolveLinks(link);
  const std::string folder = FolderOf(path);
  const std::string base = path.substr(path.find_last_of('/') + 1);
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (IsTemporaryOf(name, base)) unlinkat(dirfd(listing), name.c_str(), 0);
  }
  closedir(listing);
}

ProfileLock::ProfileLock(const std::string& folder, std::string* error) {
  const std::string path = folder + "/settings.lock";
  // O_NOFOLLOW makes a symbolic link at this name an error, instead of locking a file elsewhere.
  const int file = StepFails("lock") ? -1 : open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    *error = Describe(path, errno);
    return;
  }
  int locked;
  do {
    // Waits without limit. The lock belongs to this opening of the file, so a second ProfileLock
    // on the same folder waits even within one process, and within one thread would wait for ever.
    locked = flock(file, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    *error = Describe(path, errno);
    close(file);
    return;
  }
  // Set only once the lock is held; the failure paths above leave no file open.
  handle_ = file;
}

// Closing the file lets go of the lock.
ProfileLock::~ProfileLock() {
  if (held()) close(static_cast<int>(handle_));
}

}  // namespace talvane
