// The plug-in DLL on the real Windows loader: the host maps it, threads start and end
// while it is loaded, the host unmaps it. The host's loader log shows where the plug-in's
// loader hook ran relative to the construction and destruction of its plug-in object.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/talvane/runtime.h"
#include "tests/windows/paths.h"

namespace {

using Log = std::vector<std::string>;

std::string RegisterLine(HMODULE module) {
  char line[64];
  std::snprintf(line, sizeof line, "register %p", static_cast<void*>(module));
  return line;
}

Log Since(const Log& log, std::size_t start) {
  return start <= log.size() ? Log(log.begin() + static_cast<std::ptrdiff_t>(start), log.end()) : Log{};
}

// A thread that has started (so its attach notifications are done) and ends on request
// (its detach notifications are done once Finish returns).
class ParkedThread {
 public:
  ParkedThread()
      : started_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = CreateThread(nullptr, 0, &Body, this, 0, nullptr);
    if (thread_ != nullptr) WaitForSingleObject(started_, 10000);
  }
  ~ParkedThread() {
    Finish();
    CloseHandle(started_);
    CloseHandle(release_);
  }
  ParkedThread(const ParkedThread&) = delete;
  ParkedThread& operator=(const ParkedThread&) = delete;

  bool running() const { return thread_ != nullptr; }
  void Finish() {
    if (thread_ == nullptr) return;
    SetEvent(release_);
    WaitForSingleObject(thread_, 10000);
    CloseHandle(thread_);
    thread_ = nullptr;
  }

 private:
  static DWORD WINAPI Body(void* self) {
    auto* parked = static_cast<ParkedThread*>(self);
    SetEvent(parked->started_);
    WaitForSingleObject(parked->release_, 10000);
    return 0;
  }

  HANDLE started_;
  HANDLE release_;
  HANDLE thread_ = nullptr;
};

using Entry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// The library's entry point as the loader calls it, found through its PE header.
Entry EntryPointOf(HMODULE module) {
  auto* base = reinterpret_cast<const BYTE*>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return reinterpret_cast<Entry>(const_cast<BYTE*>(base) + headers->OptionalHeader.AddressOfEntryPoint);
}

// One test for the whole life of the library in this process: the log is the process's.
// It uses no SCOPED_TRACE: on Windows googletest keeps its trace stack per thread and
// starts a watcher thread for that, whose attach notification would show in the log.
TEST(PluginLoader, HookFramesThePluginObjectAndRunsForEveryNotification) {
  const Log before = talvane::LoaderLog();
  ASSERT_EQ(GetModuleHandleW(L"Lirvo_MPD.dll"), nullptr) << "the plug-in is mapped before the host loads it";

  std::string error;
  ASSERT_EQ(talvane::LoadPlugin(windows_test::Narrow(windows_test::PluginPath()), &error),
            talvane::PluginLoad::Loaded)
      << error;
  HMODULE module = GetModuleHandleW(L"Lirvo_MPD.dll");
  ASSERT_NE(module, nullptr);
  const std::string registered = RegisterLine(module);

  // A successful LoadLibrary means the entry answered TRUE.
  EXPECT_EQ(Since(talvane::LoaderLog(), before.size()), (Log{registered, "construct Lirvo_MPD"}))
      << "process attach";

  {
    const std::size_t start = talvane::LoaderLog().size();
    ParkedThread first;
    ASSERT_TRUE(first.running());
    EXPECT_EQ(Since(talvane::LoaderLog(), start), (Log{registered})) << "after the first thread started";
    ParkedThread second;
    ASSERT_TRUE(second.running());
    EXPECT_EQ(Since(talvane::LoaderLog(), start), (Log{registered, registered})) << "after the second started";
    first.Finish();
    second.Finish();
    EXPECT_EQ(Since(talvane::LoaderLog(), start), Log(4, registered)) << "after both ended";
  }

  {
    // Each thread notification through the entry point, as the loader makes it.
    Entry entry = EntryPointOf(module);
    const struct {
      const char* name;
      DWORD reason;
    } kThreadNotifications[] = {{"thread attach", DLL_THREAD_ATTACH}, {"thread detach", DLL_THREAD_DETACH}};
    for (const auto& notification : kThreadNotifications) {
      const std::size_t start = talvane::LoaderLog().size();
      EXPECT_EQ(entry(module, notification.reason, nullptr), TRUE) << notification.name;
      EXPECT_EQ(Since(talvane::LoaderLog(), start), (Log{registered})) << notification.name;
    }
  }

  {
    const std::size_t start = talvane::LoaderLog().size();
    talvane::UnloadPlugins();
    EXPECT_EQ(GetModuleHandleW(L"Lirvo_MPD.dll"), nullptr) << "the host did not unmap the plug-in";
    EXPECT_EQ(Since(talvane::LoaderLog(), start), (Log{"destruct Lirvo_MPD", registered})) << "process detach";
  }
}

}  // namespace
