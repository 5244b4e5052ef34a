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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/services.h"
#include "platform/talvane/runtime.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps carriage returns and zero bytes as they are. A missing file gives "", the same
// as an empty one, so tests that care about the difference ask fs::exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Overwrites in place, with no lock and no temporary file, as an outside editor might. The stream
// is a temporary, so it is flushed and closed before the next statement runs.
void WriteFile(const fs::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// Gives each test its own profile under a fresh root. The store itself is one per process: Write
// and Read take no profile and act on whichever was opened last, which is why they can be static.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/talvane-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only the root exists at this point; opening the profile has to create this folder.
    folder_ = root_ / "profile";
    Open();
  }
  void TearDown() override {
    // Gives the owner write and search rights back in case a test took them away, since remove_all
    // could not empty the folder without them.
    chmod(folder_.c_str(), 0700);
    fs::remove_all(root_);
  }

  // Also serves as the reopen in the middle of a test: what is read afterwards comes from the file
  // and not from earlier writes in memory. A failed ASSERT here leaves only this helper, and the
  // calling test goes on.
  void Open() {
    std::string error;
    ASSERT_TRUE(talvane::OpenProfile(folder_.string(), &error)) << error;
  }
  fs::path File() const { return folder_ / "settings.ini"; }

  // Uses the null owner, the one whose settings are stored. The result is 1 when the value was
  // accepted and 0 when it was refused or could not be written.
  static int Write(const char* module, const char* key, const std::u16string& value) {
    return WriteSettingText(nullptr, module, key, reinterpret_cast<const WideChar*>(value.c_str()));
  }
  // The default fallback is a text no test stores, so a missing value can be told from a stored
  // empty one. The host's answer is a fresh text even when it is the fallback, and is released
  // here.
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
  // The notes row holds a real line feed and also a backslash followed by the letter n; unless
  // backslashes are escaped too, the second would come back as the first. The lone surrogate has
  // no valid UTF-8 form, and text:word:1 looks like a type prefix inside a value.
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
  // The two ends of the 16-bit range. A stored 0 must come back as 0 and not be taken for a
  // missing value, which would read as 6600 below.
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
  // The type counts as well as the key: a text read as a word gives the fallback, and the word
  // 6601 read as a text is not turned into digits.
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Server", 6600), 6600);
  EXPECT_EQ(Read("Lirvo_MPD", "Port", u"127.0.0.1"), u"127.0.0.1");
  EXPECT_EQ(Read("lirvo_mpd", "Server", u"127.0.0.1"), u"127.0.0.1") << "modules are case-sensitive";

  // Any owner but null finds nothing: its read gives 7 although the key exists, its write returns
  // 0, and the null owner still reads 6601 afterwards.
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
  // Only the value is sealed; module and key names stay readable in the file.
  EXPECT_NE(file.find("Password=sealed:"), std::string::npos) << file;

  struct stat key {};
  ASSERT_EQ(stat((folder_ / "secret.key").c_str(), &key), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone to
  // compare.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(key.st_size, 32);
  struct stat settings {};
  ASSERT_EQ(stat(File().c_str(), &settings), 0);
  // Looks at the bits of group and others only, so the owner's own bits are left open.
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
  // The line end right after the type pins the value as empty, and the type as plain text rather
  // than sealed.
  EXPECT_NE(ReadFile(File()).find("Password=text:\n"), std::string::npos) << ReadFile(File());
  EXPECT_FALSE(fs::exists(folder_ / "secret.key"));
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password", u"(none)"), u"");
  EXPECT_FALSE(fs::exists(folder_ / "secret.key")) << "opening leaves an empty password as it is";

  // The first password with any content is what needs the key, so the sealed form starts here.
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"later"), 1);
  EXPECT_EQ(ReadFile(File()).find("later"), std::string::npos) << "a password set afterwards is sealed";
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"later");
}

TEST_F(SettingsStore, PlainPasswordIsStillReadAndSealedFromThenOn) {
  // Written past the store, so the password stands in plain text and no key exists yet.
  WriteFile(File(), "[Lirvo_MPD]\nPassword=text:plain pass\nServer=text:host\n");
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"plain pass");
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"host");
  // The test has made no write since Open, so the plain text must have left the file through
  // opening or reading alone. The second Open then shows that the sealed form can be read back.
  std::string file = ReadFile(File());
  EXPECT_EQ(file.find("plain pass"), std::string::npos) << file;
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"plain pass");
}

TEST_F(SettingsStore, KeyThatOthersCanReadIsTightenedAndABadKeyIsRefused) {
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"abc"), 1);
  fs::path key = folder_ / "secret.key";
  // Lets group and others read the key; the next Open has to take that back, report the mode it
  // found, and still use the key.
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

  // Five bytes where the key has 32. The test calls OpenProfile itself because Open would treat
  // the expected refusal as a failure.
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
  // Writing another key makes the store write the file anew, and the sealed text it could not open
  // has to be carried over unchanged.
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6602), 1);
  EXPECT_NE(ReadFile(File()).find(sealedLine), std::string::npos) << "an unopened value is never lost";
  // A password with content replaces the unopened one, and with the old key gone it has to be
  // sealed under a new key.
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"new"), 1);
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"new");
}

// Returns the sealed password line without its line end, or "" when there is none. If the line is
// the last and has no line end, find gives npos, and the length npos - at still reaches past the
// end, so substr takes the rest.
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
    // A plain function pointer is enough, as the lambdas capture nothing and get the key's path as
    // an argument.
    void (*breakKey)(const fs::path& key);
  };
  const Row rows[] = {
      {"key file removed", [](const fs::path& key) { fs::remove(key); }},
      {"key file replaced", [](const fs::path& key) {
         fs::remove(key);
         // Has the right size, so the profile still opens and only the sealed password fails; a
         // key of the wrong size would refuse the whole profile. The mode is then set to 0600 so
         // that the key does not also count as exposed.
         WriteFile(key, std::string(32, 'k'));
         chmod(key.c_str(), 0600);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Both rows run on one profile. The password was removed at the end of the row before, so this
    // write seals a new one, and makes a new key where the last was removed.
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
    // Accepted with 1 although the sealed line stays: the empty text is what the page was shown
    // for the unreadable password, so writing it back asks for no change.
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
  // The entry goes with the write itself, before any reopen.
  EXPECT_TRUE(talvane::UnreadableSecrets().empty());
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"fresh");
}

// Another process's write, as it lands in the file: under the lock, re-read and changed.
void WriteFromAnotherProcess(const fs::path& folder, const char* key, std::uint16_t value) {
  // The child inherits a copy of this process's store, so it opens the profile again to start from
  // the file as it is now. The wait below means its write is complete when this returns.
  const pid_t child = fork();
  if (child == 0) {
    std::string error;
    // Leaves without exit handlers and without flushing the output buffers copied from the parent,
    // which would print the test's output twice. The outcome travels back as exit status 0 or 1.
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
  // The result is dropped because the read itself matters: it makes 1 the value this process was
  // shown. The later write of 1 then counts as no change, and the other process's 2 stays.
  ReadSettingWord(nullptr, "Lirvo_MPD", "Other", 0);  // shown as 1, as a page would
  WriteFromAnotherProcess(folder_, "Other", 2);
  // This process never reads the key before writing it, so its 4 is a real change and replaces the
  // 3.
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
  // Takes the same lock file as the store. flock locks belong to the open file and not to the
  // process, so this one blocks the writer thread just as another process would.
  const int lock = open((folder_ / "settings.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  std::atomic<bool> written{false};
  std::thread writer([&written] {
    WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000);
    written = true;
  });
  // Time for a writer that ignores the lock to show itself. On a slow machine the check may miss
  // such a writer, but it cannot fail a correct one, which stays blocked however long this takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(written.load()) << "wrote while another process held the lock";
  EXPECT_EQ(ReadFile(File()).find("7000"), std::string::npos);
  // Releases the lock, as no other descriptor shares this open file. It has to come before the
  // join, which would otherwise wait forever for the blocked writer.
  close(lock);
  writer.join();
  EXPECT_NE(ReadFile(File()).find("Port=word:7000"), std::string::npos);
}

// Fails the write of the temporary file for real: the file size limit binds root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default this signal ends the process. Ignored, it lets the oversized write return an
    // error to the store instead, so it has to be set before the limit is lowered.
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit goes down; the hard one stays, so the destructor may raise it again
    // without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // Undone in reverse order: the limit is lifted before the signal can act again.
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
  // The refused password was never stored, so the fallback comes back and not the value that was
  // tried.
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"(none)");
  // The lock file stays by design; no temporary file may.
  for (const auto& entry : fs::directory_iterator(folder_))
    EXPECT_TRUE(entry.path().filename() == "settings.ini" || entry.path().filename() == "secret.key" ||
                entry.path().filename() == "settings.lock")
        << "left behind: " << entry.path();
  EXPECT_NE(talvane::TakeSettingsWriteError().find("settings.ini"), std::string::npos);
  EXPECT_EQ(talvane::TakeSettingsWriteError(), "") << "taken once";
}

// Regression: each setting of one Apply was a write of its own, so that a writer killed
// between two of them left one setting new and the other old, and two writers at once
// left the server of one and the port of the other.
TEST_F(SettingsStore, ABatchLandsInOneWriteOfTheFileAndIsReadAfterItEnds) {
  ASSERT_EQ(Write("Lirvo_MPD", "Server", u"old.host"), 1);
  ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6600), 1);
  const std::string before = ReadFile(File());
  static int renames;
  renames = 0;
  talvane::SetFileFaults([](const char* step) {
    if (std::string(step) == "rename") ++renames;
    return 0;
  });
  talvane::BeginSettingsBatch();
  EXPECT_EQ(Write("Lirvo_MPD", "Server", u"new.host"), 1);
  EXPECT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000), 1);
  EXPECT_EQ(Write("Lirvo_MPD", "Password", u"in the batch"), 1);
  EXPECT_EQ(ReadFile(File()), before) << "written before the batch ended";
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"old.host") << "read before it was stored";
  // Another process's write while the batch is open, as it lands in the file: kept.
  WriteFile(File(), ReadFile(File()) + "Other=word:5\n");
  EXPECT_TRUE(talvane::EndSettingsBatch());
  talvane::SetFileFaults(nullptr);
  EXPECT_EQ(renames, 1);
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"new.host");
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), 7000);
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"in the batch");
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Other", 1), 5);
}

TEST_F(SettingsStore, BatchesNestAndTheOutermostEndStoresThemAll) {
  talvane::BeginSettingsBatch();
  {
    talvane::SettingsBatch inner;
    ASSERT_EQ(Write("Lirvo_MPD", "Server", u"first.host"), 1);
  }
  EXPECT_FALSE(fs::exists(File())) << "stored at the inner end";
  ASSERT_EQ(Write("Lirvo_MPD", "Server", u"second.host"), 1);  // a later write of the key wins
  ASSERT_TRUE(talvane::RemoveSetting("Lirvo_MPD", "Never"));
  EXPECT_TRUE(talvane::EndSettingsBatch());
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"second.host");
}

// The fault seam: counts the steps that change the profile's files, and fails the one
// numbered failAt (from 1) with failWith.
class FailingStep {
 public:
  FailingStep(int failAt, int failWith) {
    steps_.clear();
    failAt_ = failAt;
    failWith_ = failWith;
    talvane::SetFileFaults(&Fault);
  }
  ~FailingStep() { talvane::SetFileFaults(nullptr); }
  static const std::vector<std::string>& steps() { return steps_; }

 private:
  static int Fault(const char* step) {
    steps_.push_back(step);
    return static_cast<int>(steps_.size()) == failAt_ ? failWith_ : 0;
  }
  static inline std::vector<std::string> steps_;
  static inline int failAt_ = 0, failWith_ = 0;
};

std::vector<std::string> FolderListing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Regression: on a full disk, a new profile's first password said only "the password
// could not be sealed", hiding "No space left on device".
TEST_F(SettingsStore, EveryStepThatFailsIsNamedAndLeavesTheProfileAsItWas) {
  struct Row {
    const char* label;
    bool existing;  // the profile holds settings and a key before the write
  };
  const Row rows[] = {{"a new profile's first settings and password", false},
                      {"a change of a profile that has its key", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto prepare = [&] {
      fs::remove_all(folder_);
      Open();
      if (row.existing) {
        ASSERT_EQ(Write("Lirvo_MPD", "Server", u"old.host"), 1);
        ASSERT_EQ(Write("Lirvo_MPD", "Password", u"old password"), 1);
      }
    };
    auto change = [] {
      talvane::SettingsBatch batch;
      Write("Lirvo_MPD", "Server", u"new.host");
      WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000);
      Write("Lirvo_MPD", "Password", u"new password");
    };
    prepare();
    std::vector<std::string> steps;
    {
      FailingStep none(0, 0);
      change();
      steps = FailingStep::steps();
    }
    ASSERT_EQ(talvane::TakeSettingsWriteError(), "");
    ASSERT_GE(steps.size(), row.existing ? 5u : 9u) << "the lock, the settings file and (new) the key";
    for (std::size_t failAt = 1; failAt <= steps.size(); ++failAt) {
      SCOPED_TRACE("step " + std::to_string(failAt) + " (" + steps[failAt - 1] + ") fails");
      prepare();
      const bool hadFile = fs::exists(File());
      const std::string before = hadFile ? ReadFile(File()) : "";
      {
        FailingStep full(static_cast<int>(failAt), ENOSPC);
        change();
      }
      const std::string error = talvane::TakeSettingsWriteError();
      EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
      EXPECT_NE(error.find(folder_.string()), std::string::npos) << error;
      EXPECT_EQ(fs::exists(File()), hadFile);
      if (hadFile) {
        EXPECT_EQ(ReadFile(File()), before);
      }
      EXPECT_EQ(Read("Lirvo_MPD", "Server", u"(none)"), row.existing ? u"old.host" : u"(none)");
      EXPECT_EQ(Read("Lirvo_MPD", "Password", u"(none)"), row.existing ? u"old password" : u"(none)");
      for (const std::string& name : FolderListing(folder_))
        EXPECT_TRUE(name == "settings.ini" || name == "secret.key" || name == "settings.lock") << "left: " << name;
    }
  }
}

// Regression: a settings file that was a symbolic link (a dotfiles folder) was replaced by
// a plain file, and the link's target kept the old values.
TEST_F(SettingsStore, ASettingsFileThatIsALinkStaysOne) {
  const fs::path dotfiles = root_ / "dotfiles";
  fs::create_directories(dotfiles);
  // {label, what the link says, the file the settings land in, another link on the way}
  struct Row {
    const char* label;
    std::string link;
    fs::path target;
    std::string between;  // when set, the link names this link in dotfiles, which names the target
  };
  const Row rows[] = {
      {"a link to a file by its full path", (dotfiles / "full.ini").string(), dotfiles / "full.ini", ""},
      {"a link relative to its folder", "../dotfiles/relative.ini", dotfiles / "relative.ini", ""},
      {"a link to a link", (dotfiles / "between.ini").string(), dotfiles / "last.ini", "last.ini"},
  };
  for (const Row& row : rows) {
    for (bool targetExists : {true, false}) {
      SCOPED_TRACE(std::string(row.label) + (targetExists ? "" : ", that names no file yet"));
      fs::remove(File());
      fs::remove(row.target);
      if (!row.between.empty()) {
        fs::remove(dotfiles / "between.ini");
        fs::create_symlink(row.between, dotfiles / "between.ini");
      }
      if (targetExists) WriteFile(row.target, "[Lirvo_MPD]\nServer=text:kept.host\n");
      fs::create_symlink(row.link, File());
      // A killed writer's, beside the file the settings land in.
      WriteFile(row.target.parent_path() / ("." + row.target.filename().string() + ".Ab3dE9.tmp"), "");
      Open();
      ASSERT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 6605), 1) << talvane::TakeSettingsWriteError();
      EXPECT_TRUE(fs::is_symlink(File()));
      EXPECT_EQ(fs::read_symlink(File()).string(), row.link);
      const std::string written = ReadFile(row.target);
      EXPECT_NE(written.find("Port=word:6605"), std::string::npos) << written;
      EXPECT_EQ(written.find("kept.host") != std::string::npos, targetExists) << written;
      for (const fs::path& folder : {folder_, dotfiles})
        for (const std::string& name : FolderListing(folder))
          EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left: " << folder / name;
      Open();
      EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), 6605);
    }
  }
}

TEST_F(SettingsStore, AKeyFileThatIsALinkIsReadAndMadeThroughIt) {
  const fs::path keys = root_ / "keys";
  fs::create_directories(keys);
  fs::create_symlink(keys / "talvane.key", folder_ / "secret.key");
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"kept elsewhere"), 1) << talvane::TakeSettingsWriteError();
  EXPECT_TRUE(fs::is_symlink(folder_ / "secret.key"));
  EXPECT_EQ(fs::file_size(keys / "talvane.key"), 32u);
  EXPECT_EQ(ReadFile(File()).find("kept elsewhere"), std::string::npos);
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"kept elsewhere");
  EXPECT_TRUE(talvane::UnreadableSecrets().empty());
}

// Regression: a settings file that its owner had made read-only was replaced without a
// word, as the rename that replaces it needs only the folder to be writable.
TEST_F(SettingsStore, ASettingsFileItsOwnerMadeReadOnlyIsNotReplaced) {
  ASSERT_EQ(Write("Lirvo_MPD", "Server", u"old.host"), 1);
  const fs::path dotfiles = root_ / "dotfiles";
  fs::create_directories(dotfiles);
  fs::copy_file(File(), dotfiles / "settings.ini");
  // {label, the settings file's name in the profile, the file that is read-only}
  struct Row {
    const char* label;
    bool link;
  };
  for (const Row& row : {Row{"the file itself", false}, Row{"the file a link names", true}}) {
    SCOPED_TRACE(row.label);
    const fs::path readOnly = row.link ? dotfiles / "settings.ini" : File();
    if (row.link) {
      fs::remove(File());
      fs::create_symlink(readOnly, File());
    }
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    const std::string before = ReadFile(readOnly);
    Open();
    {
      talvane::SettingsBatch batch;
      Write("Lirvo_MPD", "Server", u"new.host");
      WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000);
    }
    const std::string error = talvane::TakeSettingsWriteError();
    EXPECT_NE(error.find(readOnly.string() + " is read-only (mode 0444)"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(readOnly), before);
    struct stat status {};
    ASSERT_EQ(stat(readOnly.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0444u) << "its mode as its owner left it";
    EXPECT_EQ(fs::is_symlink(File()), row.link);
    EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"old.host");
    chmod(readOnly.c_str(), 0600);
  }
}

// Regression: an empty or short key file was named "(32 bytes, mode 0600)", with no word
// of what to do about it.
TEST_F(SettingsStore, AKeyFileThatIsNotOneSaysWhatToDo) {
  ASSERT_EQ(Write("Lirvo_MPD", "Password", u"sealed"), 1);
  const fs::path key = folder_ / "secret.key";
  struct Row {
    const char* label;
    std::function<void()> make;
    const char* seen;
  };
  const Row rows[] = {
      {"empty", [&] { WriteFile(key, ""); }, "it is empty, and a key holds 32 bytes"},
      {"short", [&] { WriteFile(key, "short"); }, "it holds 5 bytes, and a key 32"},
      {"long", [&] { WriteFile(key, std::string(33, 'k')); }, "it holds 33 bytes, and a key 32"},
      {"a folder", [&] { fs::create_directory(key); }, "not a plain file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(key);
    row.make();
    std::string error;
    EXPECT_FALSE(talvane::OpenProfile(folder_.string(), &error));
    EXPECT_EQ(error, "cannot use the profile's key: " + key.string() + " is not a key of this program (" +
                         row.seen + "); remove it, then set the password again");
  }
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
  // False when the permissions or the flag could not be set, for instance on a file system without
  // that flag; the test then skips.
  bool made() const { return made_; }

 private:
  // Reads the current flags first so that only the immutable bit changes. If that read fails, the
  // && keeps the second ioctl from running, which would otherwise write flags built from 0.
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
  // Comes after the writes above, since the file and the key have to exist before the folder is
  // closed to writing.
  ReadOnlyFolder readOnly(folder_);
  if (!readOnly.made()) GTEST_SKIP() << "this file system cannot make a folder read-only here";
  Open();
  // Opening succeeds and the problem is kept as a notice, so the values can be read while each
  // later write is refused.
  EXPECT_NE(talvane::OpenedProfileState().notWritable.find("cannot write in it"), std::string::npos);
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"old.host");
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"secret");

  EXPECT_EQ(Write("Lirvo_MPD", "Server", u"new.host"), 0);
  EXPECT_EQ(WriteSettingWord(nullptr, "Lirvo_MPD", "Port", 7000), 0);
  // A removal changes the file as well and is refused like a write.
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
  // The parent is a plain file, so this folder can be neither found nor created.
  EXPECT_FALSE(talvane::OpenProfile((notAFolder / "below").string(), &error));
  EXPECT_FALSE(talvane::OpenProfile("", &error));

  // None of the three levels exists; opening creates them all. They lie under the root, so
  // TearDown removes them.
  fs::path nested = root_ / "a" / "b" / "c";
  EXPECT_TRUE(talvane::OpenProfile(nested.string(), &error)) << error;
  EXPECT_TRUE(fs::is_directory(nested));
}

// Regression: a missing profile under a read-only folder was "cannot use the profile
// folder ...: cannot use the profile folder: ...".
TEST_F(SettingsStore, AProfileThatCannotBeMadeIsNamedOnce) {
  fs::create_directories(root_ / "locked");
  ReadOnlyFolder readOnly(root_ / "locked");
  if (!readOnly.made()) GTEST_SKIP() << "this file system cannot make a folder read-only here";
  // {label, the profile folder, what the message says after "cannot use the profile folder PATH: "}
  struct Row {
    const char* label;
    fs::path folder;
    std::string said;
  };
  const Row rows[] = {
      {"the folder itself", root_ / "locked" / "profile", "it cannot be made: "},
      {"a folder above it", root_ / "locked" / "above" / "profile",
       "the folder " + (root_ / "locked" / "above").string() + " above it cannot be made: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string error;
    EXPECT_FALSE(talvane::OpenProfile(row.folder.string(), &error));
    const std::string start = "cannot use the profile folder " + row.folder.string() + ": " + row.said;
    EXPECT_EQ(error.substr(0, start.size()), start) << error;
    EXPECT_EQ(error.find("profile folder", start.size()), std::string::npos) << error;
  }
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
    // A refused open must leave both sides untouched: the file keeps its bytes, and the profile
    // opened in SetUp goes on answering with 6603 from memory.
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
    // These lambdas use the fixture's folder and file, so they capture, which a plain function
    // pointer could not hold.
    std::function<void()> change;
    ProfileReload answer;
    std::uint16_t port;
  };
  // The rows build on each other. After the edit to 7001, the file that does not parse leaves 7001
  // in the store; the removal then makes the read give its fallback, 1; and the last write creates
  // the file again with 7003.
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
    // Holds after the failed row too: a file that did not parse is reported once and not again
    // until it changes.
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
  // In the last row the plain password would normally be sealed on opening. Sealing rewrites the
  // file, so it has to wait here, or a file that may have lost its end would be replaced without
  // anyone changing a setting.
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
    // The empty file gives the fallback, 1; the cut rows give the number on their line, as in
    // 6611, even when that line is the unfinished one.
    EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), row.port);
    EXPECT_EQ(ReadFile(File()), row.contents);

    // A reload of the same file says the same; a write makes the file whole.
    WriteFromAnotherProcess(folder_, "Other", 1);
    WriteFile(File(), row.contents);
    std::string error;
    talvane::ReloadProfileIfChanged(&error);
    EXPECT_EQ(talvane::OpenedProfileState().cutShort, said);
    // A real change rewrites the file with its last line ended, and the notice clears at once. The
    // port read from the cut file must survive that rewrite.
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
  // A leftover has a leading dot, the file's name, a dot, exactly six letters or digits, and .tmp
  // at the end.
  const char* leftovers[] = {".settings.ini.Ab3dE9.tmp", ".settings.ini.000000.tmp"};
  // Near misses that must stay: no leading dot, no .tmp, five or seven characters instead of six,
  // a dash among the six, or something after .tmp.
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
  // Kept to show that the file is not rewritten: a password sealed anew would get a fresh nonce,
  // so even the same values would give different bytes.
  const std::string written = ReadFile(File());
  // The key exists already, so its leftover may be removed along with that of the settings.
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
  // Closes the store without touching the file: the path is empty and reads give their fallback
  // until the profile is opened again.
  talvane::ReleaseHostTables();
  EXPECT_EQ(talvane::SettingsFilePath(), "");
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"(none)");
  Open();
  EXPECT_EQ(Read("Lirvo_MPD", "Password"), u"kept in the file");
}

TEST_F(SettingsStore, CommentsBlankLinesAndCrlfAreAccepted) {
  // The last line holds an escaped carriage return followed by a real one. The real one belongs to
  // the line end and is dropped; the escaped one belongs to the value, which reads as h and a
  // carriage return.
  WriteFile(File(), "# comment\r\n; another\r\n\r\n[Lirvo_MPD]\r\nPort=word:6610\r\nServer=text:h\\r\r\n");
  Open();
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 1), 6610);
  EXPECT_EQ(Read("Lirvo_MPD", "Server"), u"h\r");
}

// Regression: a core file of the live view held the password in UTF-16, in texts that
// the host had handed out and taken back.
TEST_F(SettingsStore, EveryHostTextOfThePasswordIsWipedAsItIsFreed) {
  const std::u16string password = u"wiped as it goes back";
  ASSERT_EQ(Write("Lirvo_MPD", "Password", password), 1);
  static std::vector<std::string> released;  // what each block held as it was freed
  released.clear();
  talvane::ObserveHostReleases([](const void* block, std::size_t bytes) {
    released.emplace_back(static_cast<const char*>(block), bytes);
  });
  WideChar* stored = ReadSettingText(nullptr, "Lirvo_MPD", "Password", reinterpret_cast<const WideChar*>(u""));
  // {label, a text of the password that the host made}
  struct Row {
    const char* label;
    void* text;
  };
  char* narrow = WideToNarrow(stored);
  const Row rows[] = {
      {"the store's text", stored},
      {"a UTF-8 copy", narrow},
      {"a UTF-16 copy of that", NarrowToWide(narrow)},
      {"a duplicate", DuplicateText(stored)},
  };
  ASSERT_EQ(std::string(narrow), "wiped as it goes back");
  for (const Row& row : rows) FreeHostMemory(row.text);
  talvane::ObserveHostReleases(nullptr);
  ASSERT_EQ(released.size(), std::size(rows));
  for (std::size_t i = 0; i < released.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_GT(released[i].size(), password.size());
    EXPECT_EQ(released[i], std::string(released[i].size(), '\0'));
  }
}

// Wipes what a text owns, after a long secret that lived on the heap was replaced by a
// short one: the long one's end still lies behind the short one's.
template <class Char>
void ExpectWholeMemoryWiped(std::basic_string<Char> text, const std::basic_string<Char>& shorter) {
  text = shorter;
  // Address and capacity are noted before the wipe, because afterwards the text is empty and no
  // longer tells how much was used.
  const Char* memory = text.data();
  const std::size_t owned = text.capacity();
  talvane::Wipe(text);
  EXPECT_TRUE(text.empty());
  // An ASSERT and not an EXPECT: had the wipe given the text other memory, the old address might
  // already be freed, and the loop must not read it.
  ASSERT_EQ(text.data(), memory) << "the wipe moved the text";
  for (std::size_t i = 0; i < owned; ++i) EXPECT_EQ(memory[i], Char()) << "unit " << i << " of " << owned;
}

TEST(Wipe, OverwritesAllTheMemoryATextOwnsNotOnlyItsValue) {
  // The long text has 42 units and the short one 5 and a terminator, so units 6 to 41 still hold
  // the old secret before the wipe. The template argument is spelled out because it cannot be
  // deduced from literals.
  ExpectWholeMemoryWiped<char16_t>(u"a password long enough to live on the heap", u"short");
  ExpectWholeMemoryWiped<char>("a password long enough to live on the heap", "short");
}

}  // namespace
