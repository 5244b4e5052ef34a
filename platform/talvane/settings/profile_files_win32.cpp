// Profile files on Windows. Paths are UTF-8 here and UTF-16 for the system; the folder
// lives under the user's profile, whose permissions already keep other users out.
#include <windows.h>
// The system's ReplaceFile is a macro for ReplaceFileW; ours is the one in profile_files.h.
#undef ReplaceFile

#include <string>

#include "platform/talvane/settings/profile_files.h"
#include "platform/talvane/win32_text.h"

namespace talvane {
namespace {

std::string Describe(const std::string& path, DWORD error) { return path + ": " + SystemMessage(error); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Closes a file handle when it goes out of scope.
struct FileHandle {
  HANDLE handle;
  explicit FileHandle(HANDLE opened) : handle(opened) {}
  ~FileHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle != INVALID_HANDLE_VALUE; }
};

// The volume and file index name the file; a rename over the path brings another index.
FileIdentity IdentityOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) return {};
  FileIdentity identity;
  identity.exists = true;
  identity.device = information.dwVolumeSerialNumber;
  identity.file = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  identity.size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  identity.modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
      information.ftLastWriteTime.dwLowDateTime);
  return identity;
}

}  // namespace

bool StepFails(const char* step) {
  const int fault = FileStepFault(step);
  if (fault != 0) SetLastError(static_cast<DWORD>(fault));
  return fault != 0;
}

// A symbolic link is a reparse point that opening follows; the system names the file it
// reached. A link that names no file cannot be followed so, and is replaced as a file.
std::string ResolveLinks(const std::string& path) {
  const std::wstring wide = WindowsText(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  FileHandle file(CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return path;
  std::wstring reached(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file.handle, reached.data(), static_cast<DWORD>(reached.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length >= reached.size()) {
    reached.resize(length);
    length = GetFinalPathNameByHandleW(file.handle, reached.data(), static_cast<DWORD>(reached.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (length == 0 || length >= reached.size()) return path;
  reached.resize(length);
  return Utf8Text(reached);
}

bool PrepareFolder(const std::string& folder, bool* writable, std::string* whyNotWritable, std::string* error) {
  // Each missing parent too, as `mkdir -p` would. A parent that cannot be made (a share's
  // root, one that exists but is not ours to list) is no fault by itself: only the last
  // part has to be a usable folder.
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && !IsSeparator(folder[at])) continue;
    const std::string part = folder.substr(0, at);
    if (part.empty() || IsSeparator(part.back()) || part.back() == ':') continue;
    if (!CreateDirectoryW(WindowsText(part).c_str(), nullptr)) {
      const DWORD failure = GetLastError();
      if (failure != ERROR_ALREADY_EXISTS && at == folder.size()) {
        *error = "it cannot be made: " + SystemMessage(failure);
        return false;
      }
    }
  }
  const DWORD attributes = GetFileAttributesW(WindowsText(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = SystemMessage(GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = "it is not a folder";
    return false;
  }
  // Attributes do not tell what the access lists allow, so try it for real.
  wchar_t probe[MAX_PATH];
  *writable = GetTempFileNameW(WindowsText(folder).c_str(), L"tlv", 0, probe) != 0;
  if (*writable)
    DeleteFileW(probe);
  else
    *whyNotWritable = Describe(folder, GetLastError()) + " (cannot write in it)";
  return true;
}

FileIdentity IdentifyFile(const std::string& path) {
  FileHandle file(CreateFileW(WindowsText(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.valid() ? IdentityOf(file.handle) : FileIdentity{};
}

FileRead ReadWholeFile(const std::string& path, std::string* contents, std::string* error, FileIdentity* identity) {
  FileHandle file(CreateFileW(WindowsText(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD failure = GetLastError();
    if (failure == ERROR_FILE_NOT_FOUND) return FileRead::Missing;
    *error = Describe(path, failure);
    return FileRead::Failed;
  }
  if (identity != nullptr) *identity = IdentityOf(file.handle);
  contents->clear();
  char chunk[4096];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file.handle, chunk, sizeof chunk, &count, nullptr)) {
      *error = Describe(path, GetLastError());
      return FileRead::Failed;
    }
    if (count == 0) break;
    contents->append(chunk, count);
  }
  return FileRead::Read;
}

std::string TemporaryPath(const std::string& path, const std::string& unique) {
  std::size_t name = path.size();
  while (name > 0 && !IsSeparator(path[name - 1])) --name;
  return path.substr(0, name) + "." + path.substr(name) + "." + unique + kTemporarySuffix;
}

bool ReplaceFile(const std::string& link, const std::string& contents, std::string* error) {
  const std::string path = ResolveLinks(link);
  const std::wstring target = WindowsText(path);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    *error = path + " is read-only (its read-only attribute is set), and is left as its owner made it; " +
             "clear the attribute (attrib -r) to change it";
    return false;
  }
  // Unique per process and thread: "PROCESS-THREAD".
  const std::wstring temporary = WindowsText(TemporaryPath(
      path, std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetCurrentThreadId())));
  {
    FileHandle file(StepFails("make") ? INVALID_HANDLE_VALUE
                                      : CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      *error = Describe(path, GetLastError());
      return false;
    }
    const char* next = contents.data();
    std::size_t left = contents.size();
    bool written = true;
    while (written && left > 0) {
      DWORD count = 0;
      const DWORD chunk = static_cast<DWORD>(left < 0x40000000 ? left : 0x40000000);
      written = !StepFails("write") && WriteFile(file.handle, next, chunk, &count, nullptr) && count > 0;
      next += count;
      left -= count;
    }
    if (!written || StepFails("flush") || !FlushFileBuffers(file.handle)) {
      *error = Describe(path, GetLastError());
      CloseHandle(file.handle);
      file.handle = INVALID_HANDLE_VALUE;
      DeleteFileW(temporary.c_str());
      return false;
    }
  }
  // Write-through: the move itself is on the disk before this returns, or a crash could
  // bring back the old file.
  if (StepFails("rename") ||
      !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = Describe(path, GetLastError());
    DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

namespace {

// Whether name is what TemporaryPath makes of base for a writer: digits, a hyphen and
// digits in the middle.
bool IsTemporaryOf(const std::wstring& name, const std::wstring& base) {
  const std::wstring before = L"." + base + L".";
  const std::wstring after = WindowsText(kTemporarySuffix);
  if (name.size() <= before.size() + after.size() || name.compare(0, before.size(), before) != 0 ||
      !name.ends_with(after))
    return false;
  const std::wstring unique = name.substr(before.size(), name.size() - before.size() - after.size());
  const std::size_t hyphen = unique.find(L'-');
  if (hyphen == 0 || hyphen == std::wstring::npos || hyphen + 1 == unique.size()) return false;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (i != hyphen && !(unique[i] >= L'0' && unique[i] <= L'9')) return false;
  }
  return true;
}

}  // namespace

void RemoveLeftoverTemporaries(const std::string& link) {
  const std::string path = ResolveLinks(link);
  std::wstring folder = WindowsText(path);
  const std::size_t separator = folder.find_last_of(L"\\/");
  const std::wstring base = folder.substr(separator + 1);
  folder.erase(separator + 1);
  const std::wstring pattern = WindowsText(TemporaryPath(path, "*"));
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // A pattern also matches through short names: only the exact form goes.
    const std::wstring name = found.cFileName;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && IsTemporaryOf(name, base))
      DeleteFileW((folder + name).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

ProfileLock::ProfileLock(const std::string& folder, std::string* error) {
  const std::string path = folder + "\\settings.lock";
  HANDLE file = StepFails("lock") ? INVALID_HANDLE_VALUE
                                  : CreateFileW(WindowsText(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = Describe(path, GetLastError());
    return;
  }
  // One byte at offset 0, exclusive, waiting for whoever holds it.
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    *error = Describe(path, GetLastError());
    CloseHandle(file);
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

// Closing the handle lets go of the lock.
ProfileLock::~ProfileLock() {
  if (held()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace talvane
