// The settings store of the Windows host: "Password" sealed at rest with the system's
// Data Protection API, a value stored plain still read, a file in a profile folder
// whose path the system takes in UTF-16.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host/services.h"
#include "platform/talvane/runtime.h"
#include "tests/windows/paths.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::wstring ReadPassword() {
  WideChar* text = ReadSettingText(nullptr, "Lirvo_MPD", "Password", L"<fallback>");
  std::wstring value = text;
  FreeHostMemory(text);
  return value;
}

// A new profile folder for each test, under a name that needs UTF-16 to be found.
class SettingsStore : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temporary[MAX_PATH];
    GetTempPathW(MAX_PATH, temporary);
    folder_ = std::filesystem::path(temporary) /
              (L"talvane-store-\u00e9\u00e8-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(++count_));
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Opens the folder as a new run of the host would.
  bool Open() {
    std::string error;
    const bool opened = talvane::OpenProfile(windows_test::Narrow(folder_.wstring()), &error);
    EXPECT_TRUE(opened) << error;
    return opened;
  }
  std::filesystem::path File() const { return folder_ / "settings.ini"; }

  std::filesystem::path folder_;
  static inline int count_ = 0;
};

TEST_F(SettingsStore, PasswordIsSealedOnDiskAndReadBackAfterARestart) {
  ASSERT_TRUE(Open());
  EXPECT_TRUE(std::filesystem::is_directory(folder_)) << "the profile folder was not made";
  // Quotes, a backslash, accents and a character beyond the 16-bit range.
  const std::wstring password = L"p\u00e4ss \"w\\rd\" \U0001F3B5";
  ASSERT_EQ(WriteSettingText(nullptr, "Lirvo_MPD", "Password", password.c_str()), 1);
  ASSERT_EQ(WriteSettingText(nullptr, "Lirvo_MPD", "Server", L"127.0.0.1"), 1);

  const std::string file = ReadFile(File());
  EXPECT_NE(file.find("Password=sealed:"), std::string::npos) << file;
  EXPECT_NE(file.find("Server=text:127.0.0.1"), std::string::npos) << "only the password is sealed: " << file;
  EXPECT_EQ(file.find("p\xc3\xa4ss"), std::string::npos) << "the password is in the file: " << file;

  ASSERT_TRUE(Open());
  EXPECT_EQ(ReadPassword(), password);
}

TEST_F(SettingsStore, PasswordStoredPlainIsReadAndSealedFromThenOn) {
  std::filesystem::create_directories(folder_);
  WriteFile(File(), "[Lirvo_MPD]\nPassword=text:plain secret\nPort=word:6601\n");
  ASSERT_TRUE(Open());
  EXPECT_EQ(ReadPassword(), L"plain secret");
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 0), 6601);

  const std::string file = ReadFile(File());
  EXPECT_EQ(file.find("plain secret"), std::string::npos) << "still in the clear: " << file;
  EXPECT_NE(file.find("Password=sealed:"), std::string::npos) << file;
  ASSERT_TRUE(Open());
  EXPECT_EQ(ReadPassword(), L"plain secret");
}

TEST_F(SettingsStore, ChangedSealIsNotOpened) {
  ASSERT_TRUE(Open());
  ASSERT_EQ(WriteSettingText(nullptr, "Lirvo_MPD", "Password", L"secret"), 1);
  std::string file = ReadFile(File());
  const std::size_t seal = file.find("Password=sealed:");
  ASSERT_NE(seal, std::string::npos);
  // One character near the end of the sealed text, where the protected bytes and their
  // check lie, turned into another base64 character.
  std::size_t at = file.find('\n', seal);
  ASSERT_NE(at, std::string::npos);
  at -= 8;
  file[at] = file[at] == 'A' ? 'B' : 'A';
  WriteFile(File(), file);

  ASSERT_TRUE(Open());
  EXPECT_EQ(ReadPassword(), L"<fallback>");
}

TEST_F(SettingsStore, AWriteChangesOnlyItsKeyOfTheFileAsItStandsNow) {
  // Regression: each process rewrote the whole file from what it had read at its start,
  // so of two processes that wrote at once, one undid the other.
  ASSERT_TRUE(Open());
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 1);
  // Another process's write, as it lands in the file.
  WriteFile(File(), ReadFile(File()) + "Server=text:other.host\n");
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000), 1);
  const std::string file = ReadFile(File());
  EXPECT_NE(file.find("Port=word:7000"), std::string::npos) << file;
  EXPECT_NE(file.find("Server=text:other.host"), std::string::npos) << file;
}

// Regression: a settings file that its owner had made read-only was replaced without a
// word, as the move that replaces it ignores the attribute of the file it replaces.
TEST_F(SettingsStore, ASettingsFileWithTheReadOnlyAttributeIsNotReplaced) {
  ASSERT_TRUE(Open());
  ASSERT_EQ(WriteSettingText(nullptr, "Lirvo_MPD", "Server", L"old.host"), 1);
  ASSERT_TRUE(SetFileAttributesW(File().c_str(), FILE_ATTRIBUTE_READONLY));
  const std::string before = ReadFile(File());
  {
    talvane::SettingsBatch batch;
    WriteSettingText(nullptr, "Lirvo_MPD", "Server", L"new.host");
    WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000);
  }
  const std::string error = talvane::TakeSettingsWriteError();
  EXPECT_NE(error.find("settings.ini is read-only (its read-only attribute is set)"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_NE(GetFileAttributesW(File().c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  SetFileAttributesW(File().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(SettingsStore, AWriteWaitsForTheProfileLock) {
  ASSERT_TRUE(Open());
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 1);
  HANDLE lock = CreateFileW((folder_ / "settings.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  ASSERT_TRUE(LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at));
  std::atomic<bool> written{false};
  std::thread writer([&written] {
    WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000);
    written = true;
  });
  Sleep(200);
  EXPECT_FALSE(written.load()) << "wrote while another process held the lock";
  EXPECT_EQ(ReadFile(File()).find("7000"), std::string::npos);
  CloseHandle(lock);
  writer.join();
  EXPECT_NE(ReadFile(File()).find("Port=word:7000"), std::string::npos);
}

}  // namespace
