// The settings store: typed values in one profile file, written atomically, passwords
// sealed at rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_TRUE(entry.path().filename() == "settings.ini" || entry.path().filename() == "secret.key")
        << "left behind: " << entry.path();
}

TEST_F(SettingsStore, ReadOnlyFolderRefusesWritesAndIsRefusedAsAProfile) {
  if (geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root; the size-limit test covers the write";
  ASSERT_EQ(Write("Lirvo_MPD", "Server", u"old.host"), 1);
  const std::string before = ReadFile(File());
  ASSERT_EQ(chmod(folder_.c_str(), 0500), 0);
  EXPECT_EQ(Write("Lirvo_MPD", "Server", u"new.host"), 0);
  EXPECT_EQ(ReadFile(File()), before);
  std::string error;
  EXPECT_FALSE(talvane::OpenProfile(folder_.string(), &error));
  EXPECT_NE(error.find(folder_.string()), std::string::npos) << error;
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

TEST_F(SettingsStore, CommentsBlankLinesAndCrlfAreAccepted) {
  WriteFile(File(), "# comment\r\n; another\r\n\r\n[Lirvo_MPD]\r\nPort=word:6610\r\nServer=text:h\\r\r\n");
  Open();
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), 6610);
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"h\r");
}

}  // namespace
