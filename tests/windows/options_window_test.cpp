// The plug-in's options page in the host's real options window, driven as a user drives
// it: keys and a mouse click through the system's input queue, under a real (virtual)
// display. What the page shows, where Tab goes, and what Apply leaves behind in the
// settings store and in the running plug-in.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/services.h"
#include "platform/lirvo/tracker.h"
#include "platform/talvane/dialog/options_win32.h"
#include "platform/talvane/runtime.h"
#include "tests/windows/listening_server.h"
#include "tests/windows/paths.h"
#include "tests/windows/screenshot.h"

namespace {

constexpr int kServerControl = 1011;
constexpr int kPortControl = 1012;
constexpr int kPasswordControl = 1013;

std::wstring Text(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// The control with the id anywhere below the window (the page is a child of the window).
HWND FindControl(HWND window, int id) {
  struct Search {
    int id;
    HWND found;
  } search{id, nullptr};
  EnumChildWindows(
      window,
      [](HWND child, LPARAM state) -> BOOL {
        auto* wanted = reinterpret_cast<Search*>(state);
        if (GetDlgCtrlID(child) != wanted->id) return TRUE;
        wanted->found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void Key(WORD virtualKey) {
  INPUT strokes[2] = {};
  strokes[0].type = strokes[1].type = INPUT_KEYBOARD;
  strokes[0].ki.wVk = strokes[1].ki.wVk = virtualKey;
  strokes[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, strokes, sizeof(INPUT));
}

void Type(const std::wstring& text) {
  std::vector<INPUT> strokes;
  for (wchar_t unit : text) {
    INPUT stroke{};
    stroke.type = INPUT_KEYBOARD;
    stroke.ki.wScan = unit;
    stroke.ki.dwFlags = KEYEVENTF_UNICODE;
    strokes.push_back(stroke);
    stroke.ki.dwFlags |= KEYEVENTF_KEYUP;
    strokes.push_back(stroke);
  }
  SendInput(static_cast<UINT>(strokes.size()), strokes.data(), sizeof(INPUT));
}

void Click(HWND button) {
  RECT area{};
  GetWindowRect(button, &area);
  SetCursorPos((area.left + area.right) / 2, (area.top + area.bottom) / 2);
  INPUT presses[2] = {};
  presses[0].type = presses[1].type = INPUT_MOUSE;
  presses[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  presses[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, presses, sizeof(INPUT));
}

// The host's options window of this thread: other programs on the display may have one.
HWND OwnOptionsWindow() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM result) -> BOOL {
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (std::wstring(name) != talvane::kOptionsWindowClass) return TRUE;
        *reinterpret_cast<HWND*>(result) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Lets the host's options window handle input until done says so. The limit is only
// for a fault: input normally takes effect within milliseconds, but a loaded machine
// can take seconds.
bool RunWindowUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    talvane::RunOptionsWindow(20);
  }
  return true;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// A host with a new, empty profile, the stand-in tracker, and the plug-in loaded and
// started, as the host program runs them.
class OptionsWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    wchar_t temporary[MAX_PATH];
    GetTempPathW(MAX_PATH, temporary);
    profile_ = new std::filesystem::path(std::filesystem::path(temporary) /
                                         ("talvane-options-" + std::to_string(GetCurrentProcessId())));
    std::filesystem::remove_all(*profile_);
    std::string error;
    ASSERT_TRUE(talvane::OpenProfile(windows_test::Narrow(profile_->wstring()), &error)) << error;
    tracker_ = new lirvo::Tracker;
    tracker_->Provide();
    ASSERT_EQ(talvane::LoadPlugin(windows_test::Narrow(windows_test::PluginPath()), &error),
              talvane::PluginLoad::Loaded)
        << error;
    talvane::RaiseEvent("Talvane/System/ModulesLoaded", 0, 0);
    ASSERT_TRUE(tracker_->HasPlayer());
  }

  static void TearDownTestSuite() {
    talvane::CloseOptions();  // the pages are the plug-in's objects: gone before it is
    if (tracker_ != nullptr) tracker_->Stop();
    talvane::UnloadPlugins();
    delete tracker_;
    tracker_ = nullptr;
    if (profile_ != nullptr) std::filesystem::remove_all(*profile_);
    delete profile_;
    profile_ = nullptr;
  }

  // Opens the options, puts the plug-in's page on view and shows the window.
  void Open() {
    pages_ = talvane::OpenOptions();
    for (const auto& page : pages_)
      if (page.tab == u"Lirvo MPD") page_ = page;
    ASSERT_NE(page_.dialog, nullptr) << "the plug-in added no page";
    EXPECT_EQ(page_.title, u"Lirvo");
    EXPECT_EQ(page_.group, u"Plugins");
    ASSERT_TRUE(talvane::ShowOptionsPage(page_));
    ASSERT_TRUE(talvane::RunOptionsWindow(50));
    window_ = OwnOptionsWindow();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(IsWindowVisible(window_));
    server_ = FindControl(window_, kServerControl);
    port_ = FindControl(window_, kPortControl);
    password_ = FindControl(window_, kPasswordControl);
    ASSERT_TRUE(server_ && port_ && password_) << "the page's controls are missing";
    ASSERT_TRUE(RunWindowUntil([&] { return GetForegroundWindow() == window_; })) << "the window never got the input";
  }

  static std::filesystem::path* profile_;
  static lirvo::Tracker* tracker_;
  std::vector<talvane::OptionsPageView> pages_;
  talvane::OptionsPageView page_{};
  HWND window_ = nullptr;
  HWND server_ = nullptr;
  HWND port_ = nullptr;
  HWND password_ = nullptr;
};

std::filesystem::path* OptionsWindow::profile_ = nullptr;
lirvo::Tracker* OptionsWindow::tracker_ = nullptr;

// The cases run in order on one plug-in: the first sees the empty profile.
TEST_F(OptionsWindow, ShowsTheDefaultsMasksThePasswordAndTabsServerPortPassword) {
  Open();
  EXPECT_EQ(Text(server_), L"127.0.0.1");
  EXPECT_EQ(Text(port_), L"6600");
  EXPECT_EQ(Text(password_), L"");

  EXPECT_NE(GetWindowLongPtrW(password_, GWL_STYLE) & ES_PASSWORD, 0);
  EXPECT_NE(SendMessageW(password_, EM_GETPASSWORDCHAR, 0, 0), 0) << "the password control shows its text";
  EXPECT_EQ(SendMessageW(server_, EM_GETPASSWORDCHAR, 0, 0), 0);

  // The keyboard's own Tab, through the host's dialog handling.
  EXPECT_EQ(GetFocus(), server_) << "the page opens with the focus elsewhere";
  Key(VK_TAB);
  EXPECT_TRUE(RunWindowUntil([&] { return GetFocus() != server_; }));
  EXPECT_EQ(GetFocus(), port_) << "Tab from the server field";
  Key(VK_TAB);
  EXPECT_TRUE(RunWindowUntil([&] { return GetFocus() != port_; }));
  EXPECT_EQ(GetFocus(), password_) << "Tab from the port field";
  talvane::CloseOptions();
  EXPECT_EQ(OwnOptionsWindow(), nullptr);
}

TEST_F(OptionsWindow, ApplyStoresWhatWasTypedAndTheNextConnectionUsesIt) {
  // Reached only at the address and port typed below: the defaults lead elsewhere.
  windows_test::ListeningServer server("127.0.0.2");
  ASSERT_NE(server.port(), 0);
  const int typedPort = 65536 + server.port();  // stored and used as its low 16 bits
  const std::wstring password = L"pass \"word\"";

  Open();
  // Focus starts in the server field with its text selected, as after a Tab into it.
  Type(L"127.0.0.2");
  Key(VK_TAB);
  Type(std::to_wstring(typedPort));
  Key(VK_TAB);
  Type(password);
  ASSERT_TRUE(RunWindowUntil([&] { return Text(password_) == password; })) << "typing never reached the page";
  EXPECT_EQ(Text(server_), L"127.0.0.2");
  EXPECT_EQ(Text(port_), std::to_wstring(typedPort));

  const std::filesystem::path artifacts = std::filesystem::path(windows_test::ExecutableFolder()) / ".." / "artifacts";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(windows_test::SaveWindowPicture(window_, (artifacts / "options.png").wstring()));

  Click(FindControl(window_, talvane::kOptionsApplyButton));
  ASSERT_TRUE(RunWindowUntil([&] {
    return ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 0) == server.port();
  })) << "Apply did not store the port's low 16 bits";
  EXPECT_TRUE(IsWindowVisible(window_)) << "Apply closed the window";

  WideChar* storedServer = ReadSettingText(nullptr, "Lirvo_MPD", "Server", L"");
  WideChar* storedPassword = ReadSettingText(nullptr, "Lirvo_MPD", "Password", L"");
  EXPECT_STREQ(storedServer, L"127.0.0.2");
  EXPECT_STREQ(storedPassword, password.c_str());
  FreeHostMemory(storedServer);
  FreeHostMemory(storedPassword);
  const std::string file = ReadFile(*profile_ / "settings.ini");
  EXPECT_NE(file.find("127.0.0.2"), std::string::npos) << "the store's file was not written";
  EXPECT_EQ(file.find("pass \"word\""), std::string::npos) << "the password is stored in the clear";
  EXPECT_EQ(file.find("pass \\\"word\\\""), std::string::npos) << "the password is stored in the clear";

  // The running copies: the plug-in's next connection goes to the new server and port
  // and authenticates with the new password.
  tracker_->Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Lines().empty() && std::chrono::steady_clock::now() < deadline) {
    tracker_->Tick();
    Sleep(20);
  }
  const std::vector<std::string> lines = server.Lines();
  ASSERT_FALSE(lines.empty()) << "the plug-in never reached 127.0.0.2:" << server.port();
  EXPECT_EQ(lines.front(), "password \"pass \\\"word\\\"\"");
  tracker_->Stop();  // its connection goes before the server does

  // Pressing OK applies once more and ends the dialog.
  Click(FindControl(window_, talvane::kOptionsOkButton));
  EXPECT_TRUE(RunWindowUntil([&] { return !IsWindowVisible(window_); })) << "OK left the window open";
  EXPECT_FALSE(talvane::RunOptionsWindow(0)) << "the dialog still runs after OK";
  talvane::CloseOptions();
}

TEST_F(OptionsWindow, ReopenedPageShowsTheStoredSettings) {
  const std::uint16_t storedPort = ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 0);
  ASSERT_NE(storedPort, 6600) << "runs after the apply case";
  Open();
  EXPECT_EQ(Text(server_), L"127.0.0.2");
  EXPECT_EQ(Text(port_), std::to_wstring(storedPort));
  EXPECT_EQ(Text(password_), L"pass \"word\"");
  EXPECT_EQ(Wide(talvane::FieldText(page_, kPortControl)), std::to_wstring(storedPort));

  // Cancel applies nothing: what was typed is gone, the store keeps what it had.
  Key(VK_TAB);
  Type(L"1");
  ASSERT_TRUE(RunWindowUntil([&] { return Text(port_) == L"1"; }));
  Key(VK_ESCAPE);
  EXPECT_TRUE(RunWindowUntil([&] { return !IsWindowVisible(window_); })) << "Escape left the window open";
  EXPECT_EQ(ReadSettingWord(nullptr, "Lirvo_MPD", "Port", 0), storedPort);
  talvane::CloseOptions();
}

}  // namespace
