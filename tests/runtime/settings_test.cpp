// The settings store: typed values in one profile file, written atomically, passwords
// sealed at rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "host/services.h"
#include "platform/talvane/runtime.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteFile(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talvane-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ / "profile";
    Open();
  }
  void TearDown() override {
    chmod(folder_.c_str(), 0700);
    fs::remove_all(root_);
  }

  void Open() {
    std::string error;
    ASSERT_TRUE(talvane::OpenProfile(folder_.string(), &error)) << error;
  }
  fs::path File() const { return folder_ / "settings.ini"; }

  static int Write(const char* module, const char* key, const std::u16string& value) {
    return WriteSettingText(nullptr, module, key, reinterpret_cast<const WideChar*>(value.c_str()));
  }
  static std::u16string Read(const char* module, const char* key, const std::u16string& fallback = u"(none)") {
    WideChar* text = ReadSettingText(nullptr, module, key, reinterpret_cast<const WideChar*>(fallback.c_str()));
    std::u16string value(reinterpret_cast<const char16_t*>(text));
    FreeHostMemory(text);
    return value;
  }

  fs::path root_, folder_;
};

TEST_F(SettingsStore, ValuesSurviveAReopenExactly) {
  struct Row {
    const char* label;
    const char* module;
    const char* key;
    std::u16string text;
  };
  const Row rows[] = {
      {"plain", "Lirvo_MPD", "Server", u"127.0.0.1"},
      {"empty", "Lirvo_MPD", "Empty", u""},
      {"line breaks, tabs and backslashes", "Lirvo_MPD", "Notes", u"a\nb\r\nc\td\\e\\n"},
      {"blanks at both ends and an equals sign", "Lirvo_MPD", "Spaced", u"  x = y  "},
      {"non-ASCII and a pair", "Lirvo_MPD", "Artist", u"Bj\u00F6rk \u20AC \U0001F3B5"},
      {"a lone surrogate", "Lirvo_MPD", "Odd", std::u16string(u"a") + char16_t(0xDC01)},
      {"a module and key that look like syntax", "[odd]=;#", "k=v]", u"text:word:1"},
      {"a password", "Lirvo_MPD", "Password", u"p\u00E4ss \"w\\rd\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(Write(row.module, row.key, row.text), 1);
  }
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 0), 1);
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Max", 65535), 1);

  Open();  // everything below comes from the file
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(Read(row.module, row.key), row.text);
  }
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 0);
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Max", 6600), 65535);
}

TEST_F(SettingsStore, MissingWrongTypeAndOtherOwnersGiveTheFallback) {
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6601), 1);
  ASSERT_EQ(Write("Lirvo_MPD", "Server", u"mpd.local"), 1);
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Missing", 6600), 6600);
  EXPECT_EQ(ReadSettingWord(nullptr, "Other", "Port", 6600), 6600);
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Server", 6600), 6600);
  EXPECT_EQ(Read("Lirvo_MPD", "Port", u"127.0.0.1"), u"127.0.0.1");
  EXPECT_EQ(Read("lirvo_mpd", "Server", u"127.0.0.1"), u"127.0.0.1") << "modules are case-sensitive";

  HostHandle otherOwner = reinterpret_cast<HostHandle>(1);
  EXPECT_EQ(ReadSettingWord(otherOwner, "Lirvo_MPD", "Port", 7), 7);
  EXPECT_EQ(WriteSettingWord(otherOwner, "Lirvo_MPD", "Port", 1), 0);
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 6601);

  // A null fallback is copied as null; a write of no text is refused.
  EXPECT_EQ(ReadSettingText(nullptr, "Lirvo_MPD", "Missing", nullptr), nullptr);
  EXPECT_EQ(WriteSettingText(nullptr, "Lirvo_MPD", "Server", nullptr), 0);
}

TEST_F(SettingsStore, AnOverlaidKeyReadsAsTheRunsValueAndNeverReachesTheFile) {
  ASSERT_EQ(Write("Lirvo_MPD", "Server", u"profile.lan"), 1);
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6601), 1);
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"profile secret"), 1);
  ASSERT_EQ(Write("Lirvo_MPD", "Kept", u"from the profile"), 1);
  const std::string before = ReadFile(File());
  talvane::OverlaySettingText("Lirvo_MPD", "Server", u"::1");
  talvane::OverlaySettingWord("Lirvo_MPD", "Port", 6700);
  talvane::OverlaySettingText("Lirvo_MPD", "Password", u"run secret");
  talvane::OverlaySettingText("Lirvo_MPD", "Missing", u"overlaid");

  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"::1");
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 6700);
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"run secret");
  EXPECT_EQ(Read("Lirvo_MPD", "Missing"), u"overlaid");
  EXPECT_EQ(Read("Lirvo_MPD", "Kept"), u"from the profile");
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Server", 7), 7) << "an overlay of another type";

  // {label, the write, what it answers}: the page writes every field it shows.
  const std::tuple<const char*, std::function<int()>, int> writes[] = {
      {"the value shown", [] { return Write("Lirvo_MPD", "Server", u"::1"); }, 1},
      {"the port shown", [] { return WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6700); }, 1},
      {"the password shown", [] { return Write("Lirvo_MPD", "Password", u"run secret"); }, 1},
      {"another server", [] { return Write("Lirvo_MPD", "Server", u"elsewhere"); }, 0},
      {"another port", [] { return WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 1); }, 0},
  };
  for (const auto& [label, write, answer] : writes) {
    SCOPED_TRACE(label);
    talvane::TakeSettingsWriteError();
    EXPECT_EQ(write(), answer);
    const std::string error = talvane::TakeSettingsWriteError();
    EXPECT_EQ(error.empty(), answer == 1) << error;
    EXPECT_EQ(ReadFile(File()), before);
  }
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"::1") << "a refused write changes the run's value neither";
  EXPECT_EQ(ReadFile(File()).find("run secret"), std::string::npos);

  Open();  // a new run: the profile's values again
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"profile.lan");
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 6601);
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"profile secret");
  EXPECT_EQ(Read("Lirvo_MPD", "Missing"), u"(none)");
}

TEST_F(SettingsStore, PasswordIsSealedInTheFileUnderAKeyOnlyItsOwnerReads) {
  const std::u16string password = u"hunter2-\"quoted\" \\ and more";
  ASSERT_EQ(Write("Lirvo_MPD", "Password", password), 1);
  std::string file = ReadFile(File());
  EXPECT_EQ(file.find("hunter2"), std::string::npos) << file;
  EXPECT_NE(file.find("Password=sealed:"), std::string::npos) << file;

  struct stat key {};
  ASSERT_EQ(stat((folder_ / "secret.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(key.st_size, 32);
  struct stat settings {};
  ASSERT_EQ(stat(File().c_str(), &settings), 0);
  EXPECT_EQ(settings.st_mode & 077, 0u) << "the settings file is its owner's alone";

  // A fresh nonce each time: the same password never seals to the same text twice.
  ASSERT_EQ(Write("Lirvo_MPD", "Password", password), 1);
  EXPECT_NE(ReadFile(File()), file);
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), password);
}

TEST_F(SettingsStore, EmptyPasswordIsKeptAsItIsAndMakesNoKey) {
  // Sealed, its length alone would tell that it is empty; there is nothing to hide.
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u""), 1);
  EXPECT_NE(ReadFile(File()).find("Password=text:\n"), std::string::npos) << ReadFile(File());
  EXPECT_FALSE(fs::exists(folder_ / "secret.key"));
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password", u"(none)"), u"");
  EXPECT_FALSE(fs::exists(folder_ / "secret.key")) << "opening leaves an empty password as it is";

  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"later"), 1);
  EXPECT_EQ(ReadFile(File()).find("later"), std::string::npos) << "a password set afterwards is sealed";
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"later");
}

TEST_F(SettingsStore, PlainPasswordIsStillReadAndSealedFromThenOn) {
  WriteFile(File(), "[Lirvo_MPD]\nPassword=text:plain pass\nServer=text:host\n");
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"plain pass");
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"host");
  std::string file = ReadFile(File());
  EXPECT_EQ(file.find("plain pass"), std::string::npos) << file;
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"plain pass");
}

TEST_F(SettingsStore, KeyThatOthersCanReadIsTightenedAndABadKeyIsRefused) {
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"abc"), 1);
  fs::path key = folder_ / "secret.key";
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  Open();
  struct stat status {};
  ASSERT_EQ(stat(key.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"abc");
  // Regression: the key was tightened without a word, so its owner never learnt that the
  // passwords sealed with it may have been read.
  const std::string exposed = talvane::OpenedProfileState().exposedKey;
  EXPECT_NE(exposed.find(key.string()), std::string::npos) << exposed;
  EXPECT_NE(exposed.find("0644"), std::string::npos) << exposed;
  Open();
  EXPECT_EQ(talvane::OpenedProfileState().exposedKey, "") << "told once, when it was found";

  WriteFile(key, "short");
  std::string error;
  EXPECT_FALSE(talvane::OpenProfile(folder_.string(), &error));
  EXPECT_NE(error.find("secret.key"), std::string::npos) << error;
}

TEST_F(SettingsStore, PasswordSealedUnderAnotherKeyReadsAsMissingAndIsKept) {
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"abc"), 1);
  std::string file = ReadFile(File());
  std::string sealedLine = file.substr(file.find("Password=sealed:"));
  sealedLine = sealedLine.substr(0, sealedLine.find('\n'));
  fs::remove(folder_ / "secret.key");  // as if the profile were copied without its key
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password", u""), u"");
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6602), 1);
  EXPECT_NE(ReadFile(File()).find(sealedLine), std::string::npos) << "an unopened value is never lost";
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"new"), 1);
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"new");
}

std::string SealedLine(const std::string& file) {
  const std::size_t at = file.find("Password=sealed:");
  if (at == std::string::npos) return "";
  return file.substr(at, file.find('\n', at) - at);
}

TEST_F(SettingsStore, PasswordTheKeyCannotOpenIsKeptByteForByteThroughAPageWrite) {
  // Regression: the options page writes every field it shows, and its empty password
  // field replaced a sealed password that the profile's key could no longer open.
  struct Row {
    const char* label;
    void (*breakKey)(const fs::path& key);
  };
  const Row rows[] = {
      {"key file removed", [](const fs::path& key) { fs::remove(key); }},
      {"key file replaced", [](const fs::path& key) {
         fs::remove(key);
         WriteFile(key, std::string(32, 'k'));
         chmod(key.c_str(), 0600);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(Write("Lirvo_MPD", "Password", u"abc"), 1);
    ASSERT_EQ(Write("Lirvo_MPD", "Server", u"mpd.local"), 1);
    const std::string sealed = SealedLine(ReadFile(File()));
    ASSERT_NE(sealed, "");
    row.breakKey(folder_ / "secret.key");
    Open();
    const auto unreadable = talvane::UnreadableSecrets();
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].module, "Lirvo_MPD");
    EXPECT_EQ(unreadable[0].key, "Password");

    // The page: every field read as it shows, then every field written back.
    EXPECT_EQ(Read("Lirvo_MPD", "Password", u""), u"");
    EXPECT_EQ(Read("Lirvo_MPD", "Server", u"127.0.0.1"), u"mpd.local");
    ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 1), 1);
    ASSERT_EQ(Write("Lirvo_MPD", "Server", u"mpd.local"), 1);
    ASSERT_EQ(Write("Lirvo_MPD", "Password", u""), 1);
    EXPECT_EQ(SealedLine(ReadFile(File())), sealed);
    Open();
    EXPECT_EQ(talvane::UnreadableSecrets().size(), 1u) << "still there, still unreadable";

    // Removed on purpose, it goes.
    ASSERT_TRUE(talvane::RemoveSetting("Lirvo_MPD", "Password"));
    EXPECT_EQ(SealedLine(ReadFile(File())), "");
    EXPECT_TRUE(talvane::UnreadableSecrets().empty());
    EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"mpd.local");
  }
}

TEST_F(SettingsStore, NewPasswordReplacesOneTheKeyCannotOpen) {
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"abc"), 1);
  fs::remove(folder_ / "secret.key");
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password", u""), u"");
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"fresh"), 1);
  EXPECT_TRUE(talvane::UnreadableSecrets().empty());
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"fresh");
}

// Another process's write, as it lands in the file: under the lock, re-read and changed.
void WriteFromAnotherProcess(const fs::path& folder, const char* key, std::uint16_t value) {
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    _exit(talvane::OpenProfile(folder.string(), &error) &&
                  WriteSettingWord(nullptr, "Lirvo_MPD", key, value) == 1
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SettingsStore, WritesChangeOnlyTheirKeyOfTheFileAsItStandsNow) {
  // Regression: each process rewrote the whole file from what it had read at the start,
  // so of two processes that wrote at once, one undid the other.
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 1);
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Other", 1), 1);
  ReadSettingWord(nullptr, "Lirvo_MPD", "Other", 0);  // shown as 1, as a page would
  WriteFromAnotherProcess(folder_, "Other", 2);
  WriteFromAnotherProcess(folder_, "Fresh", 3);

  // {label, key, value written, value the file holds after}
  struct Row {
    const char* label;
    const char* key;
    std::uint16_t written;
    std::uint16_t stored;
  };
  const Row rows[] = {
      {"a key this process changes lands", "Port", 7000, 7000},
      {"the value it was shown is no change: the newer one stays", "Other", 1, 2},
      {"a key it never read lands", "Fresh", 4, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", row.key, row.written), 1);
  }
  Open();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", row.key, 0), row.stored);
  }
}

TEST_F(SettingsStore, AWriteWaitsForTheProfileLock) {
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 1);
  const int lock = open((folder_ / "settings.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  std::atomic<bool> written{false};
  std::thread writer([&written] {
    WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(written.load()) << "wrote while another process held the lock";
  EXPECT_EQ(ReadFile(File()).find("7000"), std::string::npos);
  close(lock);
  writer.join();
  EXPECT_NE(ReadFile(File()).find("Port=word:7000"), std::string::npos);
}

// Fails the write of the temporary file for real: the file size limit binds root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previousHandler_;
};

TEST_F(SettingsStore, FailedWriteLeavesTheOldFileAndValue) {
  ASSERT_EQ(Write("Lirvo_MPD", "Server", u"old.host"), 1);
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 1);
  const std::string before = ReadFile(File());
  {
    FileSizeLimit limit(16);
    EXPECT_EQ(Write("Lirvo_MPD", "Server", u"new.host"), 0);
    EXPECT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000), 0);
    EXPECT_EQ(Write("Lirvo_MPD", "Password", u"secret"), 0);
  }
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"old.host") << "memory follows the file";
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), 6600);
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"(none)");
  // The lock file stays by design; no temporary file may.
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_TRUE(entry.path().filename() == "settings.ini" || entry.path().filename() == "secret.key" ||
                entry.path().filename() == "settings.lock")
        << "left behind: " << entry.path();
  EXPECT_NE(talvane::TakeSettingsWriteError().find("settings.ini"), std::string::npos);
  EXPECT_EQ(talvane::TakeSettingsWriteError(), "") << "taken once";
}

// A folder its user may read but not write: for root, whom permission bits do not bind,
// an immutable one.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
    if (geteuid() != 0) {
      made_ = chmod(folder.c_str(), 0500) == 0;
    } else {
      made_ = SetImmutable(true);
    }
  }
  ~ReadOnlyFolder() {
    if (geteuid() != 0)
      chmod(folder_.c_str(), 0700);
    else
      SetImmutable(false);
  }
  bool made() const { return made_; }

 private:
  bool SetImmutable(bool on) {
    const int file = open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    if (file < 0) return false;
    int flags = 0;
    bool set = ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    set = set && ioctl(file, FS_IOC_SETFLAGS, &flags) == 0;
    close(file);
    return set;
  }

  fs::path folder_;
  bool made_ = false;
};

TEST_F(SettingsStore, ReadOnlyFolderIsReadAndRefusesWritesClearly) {
  // Regression: a profile folder that could be read but not written was refused whole,
  // so that not even the settings could be shown.
  ASSERT_EQ(Write("Lirvo_MPD", "Server", u"old.host"), 1);
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"secret"), 1);
  const std::string before = ReadFile(File());
  ReadOnlyFolder readOnly(folder_);
  if (!readOnly.made()) GTEST_SKIP() << "this file system cannot make a folder read-only here";
  Open();
  EXPECT_NE(talvane::OpenedProfileState().notWritable.find("cannot write in it"), std::string::npos);
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"old.host");
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"secret");

  EXPECT_EQ(Write("Lirvo_MPD", "Server", u"new.host"), 0);
  EXPECT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000), 0);
  EXPECT_FALSE(talvane::RemoveSetting("Lirvo_MPD", "Password"));
  const std::string error = talvane::TakeSettingsWriteError();
  EXPECT_NE(error.find(folder_.string()), std::string::npos) << error;
  EXPECT_NE(error.find("cannot write in it"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"old.host") << "memory follows the file";
}

TEST_F(SettingsStore, UnusableFolderIsRefusedClearly) {
  fs::path notAFolder = root_ / "file";
  WriteFile(notAFolder, "x");
  std::string error;
  EXPECT_FALSE(talvane::OpenProfile(notAFolder.string(), &error));
  EXPECT_NE(error.find("file"), std::string::npos) << error;
  EXPECT_FALSE(talvane::OpenProfile((notAFolder / "below").string(), &error));
  EXPECT_FALSE(talvane::OpenProfile("", &error));

  fs::path nested = root_ / "a" / "b" / "c";
  EXPECT_TRUE(talvane::OpenProfile(nested.string(), &error)) << error;
  EXPECT_TRUE(fs::is_directory(nested));
}

TEST_F(SettingsStore, CorruptFileIsRefusedNamingTheLineAndLeftAlone) {
  struct Row {
    const char* label;
    std::string contents;
    const char* line;
  };
  const Row rows[] = {
      {"a setting before any section", "Port=word:1\n", "line 1"},
      {"no equals sign", "[M]\n\nPort word:1\n", "line 3"},
      {"no type", "[M]\nPort=6600\n", "line 2"},
      {"unknown type", "[M]\nPort=number:6600\n", "line 2"},
      {"word beyond 16 bits", "[M]\nPort=word:65536\n", "line 2"},
      {"word with a sign", "[M]\nPort=word:-1\n", "line 2"},
      {"empty word", "[M]\nPort=word:\n", "line 2"},
      {"bad text escape", "[M]\nServer=text:a\\q\n", "line 2"},
      {"cut hex escape", "[M]\nServer=text:a\\x4\n", "line 2"},
      {"backslash at the end", "[M]\nServer=text:a\\\n", "line 2"},
      {"empty sealed value", "[M]\nPassword=sealed:\n", "line 2"},
      {"unclosed section", "[M\nPort=word:1\n", "line 1"},
      {"binary garbage", std::string("\x7F" "ELF\x02\x01\x01\0\0", 9), "line 1"},
  };
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6603), 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    WriteFile(File(), row.contents);
    std::string error;
    EXPECT_FALSE(talvane::OpenProfile(folder_.string(), &error));
    EXPECT_NE(error.find(row.line), std::string::npos) << error;
    EXPECT_NE(error.find("settings.ini"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(File()), row.contents);
    // The profile that was open stays open.
    EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), 6603);
  }
}

TEST_F(SettingsStore, AReloadTakesWhatOthersWroteAndOnlyThat) {
  using talvane::ProfileReload;
  std::string error;
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 1);
  EXPECT_EQ(talvane::ReloadProfileIfChanged(&error), ProfileReload::Unchanged)
      << "this process's own write is no change to take";

  // {label, how the file changes, what the store holds after, a second look}
  struct Row {
    const char* label;
    std::function<void()> change;
    ProfileReload answer;
    std::uint16_t port;
  };
  const Row rows[] = {
      {"another process's write", [&] { WriteFromAnotherProcess(folder_, "Port", 7000); },
       ProfileReload::Reloaded, 7000},
      {"an edit in place", [&] { WriteFile(File(), "[Lirvo_MPD]\nPort=word:7001\n"); },
       ProfileReload::Reloaded, 7001},
      {"a file that does not parse keeps what the store held",
       [&] { WriteFile(File(), "[Lirvo_MPD]\nPort=7002\n"); }, ProfileReload::Failed, 7001},
      {"a removed file brings back the defaults", [&] { fs::remove(File()); },
       ProfileReload::Reloaded, 1},
      {"a file that comes back", [&] { WriteFromAnotherProcess(folder_, "Port", 7003); },
       ProfileReload::Reloaded, 7003},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    row.change();
    error.clear();
    EXPECT_EQ(talvane::ReloadProfileIfChanged(&error), row.answer) << error;
    if (row.answer == ProfileReload::Failed) {
      EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    }
    EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), row.port);
    EXPECT_EQ(talvane::ReloadProfileIfChanged(&error), ProfileReload::Unchanged) << "said once";
  }
}

TEST_F(SettingsStore, AFileCutShortIsReportedAndLeftAsItIsUntilAWrite) {
  // Regression: an empty file, or one that ended inside a line, was read silently.
  struct Row {
    const char* label;
    std::string contents;
    const char* said;
    std::uint16_t port;  // as read
  };
  const Row rows[] = {
      {"empty", "", "settings.ini is empty; every setting reads as its default", 1},
      {"the last line has no line end", "[Lirvo_MPD]\nPort=word:6611",
       "settings.ini ends inside line 2 (no line end after it); that line is read as it stands", 6611},
      {"a plain password is not sealed over it", "[Lirvo_MPD]\nPort=word:6612\nPassword=text:plain",
       "ends inside line 3", 6612},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    WriteFile(File(), row.contents);
    Open();
    const std::string said = talvane::OpenedProfileState().cutShort;
    EXPECT_NE(said.find(File().string()), std::string::npos) << said;
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
    EXPECT_NE(said.find("left as it is until a setting is changed"), std::string::npos) << said;
    EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), row.port);
    EXPECT_EQ(ReadFile(File()), row.contents);

    // A reload of the same file says the same; a write makes the file whole.
    WriteFromAnotherProcess(folder_, "Other", 1);
    WriteFile(File(), row.contents);
    std::string error;
    talvane::ReloadProfileIfChanged(&error);
    EXPECT_EQ(talvane::OpenedProfileState().cutShort, said);
    ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Fresh", 2), 1);
    EXPECT_EQ(talvane::OpenedProfileState().cutShort, "");
    const std::string written = ReadFile(File());
    EXPECT_EQ(written.back(), '\n');
    Open();
    EXPECT_EQ(talvane::OpenedProfileState().cutShort, "");
    EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), row.port);
    EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Fresh", 1), 2);
  }
  // Cut inside a line that does not parse: refused, saying where it ends.
  WriteFile(File(), "[Lirvo_MPD]\nPort=wo");
  std::string error;
  EXPECT_FALSE(talvane::OpenProfile(folder_.string(), &error));
  EXPECT_NE(error.find("line 2: a setting line must be key=type:value (the last line, with no line end"),
            std::string::npos)
      << error;
}

// Regression: a write removed the user's own settings.ini.backup and secret.key.backup
// (the copy of the key that seals the password), taking any name and six letters or
// digits for a killed writer's file.
TEST_F(SettingsStore, AWriteRemovesOnlyTheTemporaryFilesOfKilledWriters) {
  const char* leftovers[] = {".settings.ini.Ab3dE9.tmp", ".settings.ini.000000.tmp"};
  const char* others[] = {"settings.ini.backup",       "secret.key.backup",         "settings.ini.Ab3dE9",
                          "settings.ini.bak",          "settings.ini.Ab3dE9.tmp",   ".settings.ini.Ab3dE9",
                          ".settings.ini.Ab3dE.tmp",   ".settings.ini.Ab3dE9x.tmp", ".settings.ini.Ab3d-9.tmp",
                          ".settings.ini.Ab3dE9.tmp~", "notes.txt"};
  for (const char* name : leftovers) WriteFile(folder_ / name, "");
  for (const char* name : others) WriteFile(folder_ / name, "mine");
  // While no key exists, a key's temporary file may be a maker's at work: it stays.
  WriteFile(folder_ / ".secret.key.Zz9Yy8.tmp", "");
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 1);
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(folder_ / name)) << name;
  for (const char* name : others) EXPECT_EQ(ReadFile(folder_ / name), "mine") << name;
  EXPECT_TRUE(fs::exists(folder_ / ".secret.key.Zz9Yy8.tmp"));
  // Once one is in place, no maker still needs its own.
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"sealed now"), 1);
  EXPECT_TRUE(fs::exists(folder_ / "secret.key"));
  EXPECT_FALSE(fs::exists(folder_ / ".secret.key.Zz9Yy8.tmp"));
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"sealed now");
  for (const char* name : others) EXPECT_EQ(ReadFile(folder_ / name), "mine") << name;
}

// Regression: a user who set the same value again after writers were killed found their
// files still there, since a write that changes nothing wrote nothing.
TEST_F(SettingsStore, AWriteThatChangesNothingStillRemovesWhatKilledWritersLeft) {
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6601), 1);
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"sealed"), 1);
  const std::string written = ReadFile(File());
  for (const char* name : {".settings.ini.Ab3dE9.tmp", ".secret.key.Zz9Yy8.tmp"}) WriteFile(folder_ / name, "");
  // What the page shows, written back as it shows: no change.
  ASSERT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 6601);
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6601), 1);
  EXPECT_FALSE(fs::exists(folder_ / ".settings.ini.Ab3dE9.tmp"));
  EXPECT_FALSE(fs::exists(folder_ / ".secret.key.Zz9Yy8.tmp"));
  EXPECT_EQ(ReadFile(File()), written);
}

TEST_F(SettingsStore, ReleasedAtTheHostsEndItHoldsNothingAndOpensAgain) {
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"kept in the file"), 1);
  talvane::ReleaseHostTables();
  EXPECT_EQ(talvane::SettingsFilePath(), "");
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"(none)");
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"kept in the file");
}

TEST_F(SettingsStore, CommentsBlankLinesAndCrlfAreAccepted) {
  WriteFile(File(), "# comment\r\n; another\r\n\r\n[Lirvo_MPD]\r\nPort=word:6610\r\nServer=text:h\\r\r\n");
  Open();
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), 6610);
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"h\r");
}

// Wipes what a text owns, after a long secret that lived on the heap was replaced by a
// short one: the long one's end still lies behind the short one's.
template <class Char>
void ExpectWholeMemoryWiped(std::basic_string<Char> text, const std::basic_string<Char>& shorter) {
  text = shorter;
  const Char* memory = text.data();
  const std::size_t owned = text.capacity();
  talvane::Wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), memory) << "the wipe moved the text";
  for (std::size_t i = 0; i < owned; ++i) EXPECT_EQ(memory[i], Char()) << "unit " << i << " of " << owned;
}

TEST(Wipe, OverwritesAllTheMemoryATextOwnsNotOnlyItsValue) {
  ExpectWholeMemoryWiped<char16_t>(u"a password long enough to live on the heap", u"short");
  ExpectWholeMemoryWiped<char>("a password long enough to live on the heap", "short");
}

}  // namespace
