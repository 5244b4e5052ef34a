// The few operating-system services the program needs beyond the host runtime: where it
// lives, the environment, the terminal and its keys, and interrupts. One implementation
// per platform, picked by the build.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvane::cli {

// The program's arguments after its name, in UTF-8 whatever encoding the system hands a
// program its command line in (on Windows, the ANSI code page would lose characters).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Makes the terminal show and take UTF-8, where it has a code page of its own (Windows).
void UseUtf8Console();

// Keeps the memory of this process, which holds the password while it runs, out of the
// dumps that the system would write of it: on Linux no core file, whatever limit the
// program was started with, and no other process of the user may read its memory.
void KeepMemoryOutOfDumps();

// The folder of the running executable, or empty when it cannot be found.
std::string ExecutableFolder();

// The value of an environment variable; empty when unset.
std::string Environment(const char* name);

// The per-user default profile folder when neither --profile nor TALVANE_PROFILE says.
std::string DefaultProfileFolder();

bool StdinIsTerminal();
bool StdoutIsTerminal();
// The width of the terminal on stdout as it is now, in columns; 0 when it is no terminal
// or does not say.
int TerminalColumns();

// From now on Ctrl-C (and a termination request) sets a flag and wakes WaitForInput
// instead of killing the process, so that every exit path unloads the plug-ins; and a
// change of the terminal's size wakes it too.
void CatchInterrupts();
bool Interrupted();
// Ends a WaitForKey in progress on another thread (or the next one) with kWoken: a thread
// that has something new to show.
void WakeKeyWait();
// Waits milliseconds, or less if an interrupt comes; true when interrupted.
bool SleepUnlessInterrupted(int milliseconds);

// Puts the terminal on stdin into single-key mode without echo while it lives, and
// restores exactly the previous mode when destroyed. Inactive when stdin is no terminal.
class KeyboardMode {
 public:
  KeyboardMode();
  // Leaves the terminal alone: WaitForKey only waits.
  enum WaitOnly { kWaitOnly };
  explicit KeyboardMode(WaitOnly);
  ~KeyboardMode();
  KeyboardMode(const KeyboardMode&) = delete;
  KeyboardMode& operator=(const KeyboardMode&) = delete;

  bool active() const { return active_; }

  // What WaitForKey answers when the terminal's size changed, so that a view is drawn
  // anew at once rather than at its next tick.
  static constexpr int kResized = -2;
  // What it answers when another thread called WakeKeyWait.
  static constexpr int kWoken = -3;

  // Waits up to milliseconds for a key. The key's byte, kResized, kWoken, or -1 when the
  // time ran out or an interrupt came. Without an active terminal it only waits.
  int WaitForKey(int milliseconds);

 private:
  bool active_ = false;
  struct Saved;
  Saved* saved_ = nullptr;
};

// Clears the terminal on stdout and moves to its top left.
std::string ClearScreenSequence();

// The first line of stdin without its line ending; nothing when stdin ends before any
// byte of a line, or when an interrupt ends the read.
std::optional<std::string> ReadFirstLine();

// A secret's line, as ReadFirstLine reads it; on a terminal, asks prompt on standard error
// first and reads without echo, and leaves the terminal's mode as it found it however the
// read ends, Ctrl-C too (after CatchInterrupts).
std::optional<std::string> ReadSecretLine(const char* prompt);

}  // namespace talvane::cli
