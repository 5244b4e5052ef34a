#include <windows.h>
#include <shellapi.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include "platform/talvane/program/cli_system.h"

namespace talvane::cli {
namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> woken{false};
// Set by the console's control handler so that a wait ends at once.
HANDLE wakeEvent = nullptr;
// The console's mode before a secret's line is read without echo, while it is read.
std::atomic<bool> readingSecret{false};
DWORD modeBeforeSecret = 0;

// The exit status of a run that Ctrl-C ended.
constexpr UINT kInterruptedExit = 130;

BOOL WINAPI OnConsoleControl(DWORD) {
  interrupted.store(true);
  if (readingSecret.load()) {
    // A console's line read goes on after Ctrl-C; nothing has started yet that the run
    // must undo, so it ends here, with the echo back on.
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), modeBeforeSecret);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    ExitProcess(kInterruptedExit);
  }
  if (wakeEvent != nullptr) SetEvent(wakeEvent);
  return TRUE;
}

// The first call measures, the second converts. As length is explicit, no terminator is counted: a
// single é is one wide character in and two bytes out. An empty or failed conversion gives an
// empty string.
std::string ToUtf8(const wchar_t* text, int length) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

struct KeyboardMode::Saved {
  DWORD mode;
  DWORD outputMode;
  bool outputChanged;
};

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> converted;
  for (int i = 1; i < count; ++i) converted.push_back(ToUtf8(arguments[i], static_cast<int>(wcslen(arguments[i]))));
  // The array and its strings are one block, so a single LocalFree releases them, after the last
  // has been converted.
  LocalFree(arguments);
  return converted;
}

// Windows writes no core files of its own. A crash is handed to Windows Error Reporting,
// which may keep a dump of the process for a report; this error mode makes the system
// end a crashed program at once instead, without the report, its dialog or its dump.
void KeepMemoryOutOfDumps() { SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX); }

void UseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

std::string ExecutableFolder() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  // A path that does not fit is cut and reported with the buffer's full size, so that length means
  // failure too.
  if (length == 0 || length >= std::size(path)) return {};
  std::string folder = ToUtf8(path, static_cast<int>(length));
  const std::size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

std::string DefaultProfileFolder() {
  const std::string appData = Environment("APPDATA");
  if (appData.empty()) return {};
  return appData + "\\talvane";
}

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  // Both edges are inclusive: Left 0 and Right 119 make 120 columns.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void CatchInterrupts() {
  // An auto-reset event: a wake sent while nobody waits stays pending for the next wait, which
  // consumes it.
  if (wakeEvent == nullptr) wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool Interrupted() { return interrupted.load(); }

void WakeKeyWait() {
  woken.store(true);
  if (wakeEvent != nullptr) SetEvent(wakeEvent);
}

KeyboardMode::KeyboardMode() {
  if (!StdinIsTerminal()) return;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) return;
  // Saved before anything changes; outputChanged stays false when stdout is redirected, and the
  // destructor then leaves the output alone.
  saved_ = new Saved{mode, 0, false};
  // The live view draws with virtual-terminal sequences.
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (GetConsoleMode(output, &saved_->outputMode)) {
    saved_->outputChanged =
        SetConsoleMode(output, saved_->outputMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  // Keys one at a time without echo; processed input stays on so that Ctrl-C still
  // reaches the control handler; a change of the window's size comes as an input record.
  const DWORD keys = (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                     ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT;
  active_ = SetConsoleMode(input, keys) != 0;
}

KeyboardMode::~KeyboardMode() {
  // Tests saved_ rather than active_, which WaitForKey may have cleared since.
  if (saved_ != nullptr) {
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
    if (saved_->outputChanged) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), saved_->outputMode);
    delete saved_;
  }
}

int KeyboardMode::WaitForKey(int milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (!Interrupted()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    HANDLE watched[2] = {wakeEvent, input};
    const DWORD count = active_ ? 2 : 1;
    const DWORD ready = wakeEvent != nullptr
                            ? WaitForMultipleObjects(count, watched, FALSE, static_cast<DWORD>(left))
                            : (Sleep(static_cast<DWORD>(left)), WAIT_TIMEOUT);
    // An event without the woken flag falls through to the loop's test for an interrupt.
    if (ready == WAIT_OBJECT_0 && woken.exchange(false)) return kWoken;
    if (ready != WAIT_OBJECT_0 + 1) continue;
    INPUT_RECORD record;
    DWORD read = 0;
    if (!ReadConsoleInputW(input, &record, 1, &read) || read != 1) {
      // Input is no longer watched; the rest of the time is only waited out.
      active_ = false;
      continue;
    }
    if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) return kResized;
    // Key releases, keys without a character such as arrows, and characters beyond ASCII are
    // consumed, and the wait goes on with the time left.
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
        record.Event.KeyEvent.uChar.UnicodeChar != 0 &&
        record.Event.KeyEvent.uChar.UnicodeChar < 0x80) {
      return record.Event.KeyEvent.uChar.UnicodeChar;
    }
  }
  return -1;
}

std::optional<std::string> ReadFirstLine() {
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
  if (Interrupted()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> ReadSecretLine(const char* prompt) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!StdinIsTerminal() || !GetConsoleMode(input, &mode)) return ReadFirstLine();
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  // The line is still edited as usual, and Ctrl-C still reaches the control handler: only
  // the echo goes.
  modeBeforeSecret = mode;
  readingSecret.store(true);
  SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::optional<std::string> line = ReadFirstLine();
  SetConsoleMode(input, mode);
  readingSecret.store(false);
  // The line end that was typed was not echoed either.
  std::fputs("\n", stderr);
  return line;
}

}  // namespace talvane::cli
