#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "platform/talvane/program/cli_system.h"
#include "platform/talvane/runtime.h"

namespace talvane::cli {
namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> resized{false};
std::atomic<bool> woken{false};
// Written by the signal handlers so that a wait in poll() ends at once.
int wakePipe[2] = {-1, -1};

void Wake() {
  if (wakePipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t written = write(wakePipe[1], &byte, 1);
  }
}

void OnInterrupt(int) {
  interrupted.store(true);
  Wake();
}

void OnResize(int) {
  resized.store(true);
  Wake();
}

}  // namespace

struct KeyboardMode::Saved {
  termios mode;
};

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void UseUtf8Console() {}

// As ssh-agent does. Not dumpable, the process also has its /proc files made root's and
// cannot be traced by its user's other processes; the limit makes sure, and binds the
// programs it starts.
void KeepMemoryOutOfDumps() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::string ExecutableFolder() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string folder(path, static_cast<std::size_t>(length));
  const std::size_t slash = folder.rfind('/');
  return slash == std::string::npos ? std::string() : folder.substr(0, slash == 0 ? 1 : slash);
}

std::string DefaultProfileFolder() {
  const std::string config = Environment("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (!config.empty() && config.front() == '/') return config + "/talvane";
  const std::string home = Environment("HOME");
  if (home.empty()) return {};
  return home + "/.config/talvane";
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int TerminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void CatchInterrupts() {
  if (wakePipe[0] < 0 && pipe(wakePipe) == 0) {
    for (int end : wakePipe) {
      fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
      fcntl(end, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait that the signal interrupts must end rather than resume.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A resize only asks for a new frame: calls it interrupts go on as before.
  struct sigaction resize = {};
  resize.sa_handler = OnResize;
  sigemptyset(&resize.sa_mask);
  resize.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &resize, nullptr);
  // A reader that goes away (talvane ... | head -1) ends the run through a failed write.
  signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return interrupted.load(); }

void WakeKeyWait() {
  woken.store(true);
  Wake();
}

KeyboardMode::KeyboardMode() {
  if (!StdinIsTerminal()) return;
  termios mode;
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return;
  saved_ = new Saved{mode};
  // Keys arrive one at a time without echo; ISIG stays on so that Ctrl-C still
  // interrupts, and output processing is untouched so that lines still end properly.
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  active_ = tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}

KeyboardMode::~KeyboardMode() {
  if (saved_ != nullptr) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_->mode);
    delete saved_;
  }
}

int KeyboardMode::WaitForKey(int milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!Interrupted()) {
    // Rounded up: a wait of 1 ms cut down to 0 would not wait at all.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd watched[2] = {{wakePipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t count = active_ ? 2 : 1;
    const int ready = poll(watched, count, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    if (active_ && (watched[1].revents & (POLLIN | POLLHUP)) != 0) {
      unsigned char key = 0;
      if (read(STDIN_FILENO, &key, 1) == 1) return key;
      // The terminal went away: no more keys will come.
      active_ = false;
    }
    if ((watched[0].revents & POLLIN) != 0) {
      char drained[16];
      while (read(wakePipe[0], drained, sizeof drained) > 0) {
      }
    }
    if (resized.exchange(false)) return kResized;
    if (woken.exchange(false)) return kWoken;
  }
  return -1;
}

// A byte at a time straight from the descriptor: nothing of the line (a password) is
// left behind in a stream's buffer, and the program needs no C++ streams, whose start-up
// every run would pay for.
std::optional<std::string> ReadFirstLine() {
  std::string line;
  line.reserve(256);
  bool readAny = false;
  for (;;) {
    char byte;
    const ssize_t count = read(STDIN_FILENO, &byte, 1);
    if (count < 0 && errno == EINTR && !Interrupted()) continue;
    if (count <= 0) break;
    readAny = true;
    if (byte == '\n') break;
    if (line.size() == line.capacity()) {
      // Grown by hand so that the shorter copy is wiped, not left in freed memory.
      std::string longer;
      longer.reserve(line.capacity() * 2);
      longer = line;
      Wipe(line);
      line.swap(longer);
    }
    line += byte;
  }
  if (!readAny) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> ReadSecretLine(const char* prompt) {
  termios mode;
  if (!StdinIsTerminal() || tcgetattr(STDIN_FILENO, &mode) != 0) return ReadFirstLine();
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  // The line is still edited as usual, and Ctrl-C still interrupts: only the echo goes.
  termios quiet = mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  std::optional<std::string> line = ReadFirstLine();
  tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  // The line end that was typed was not echoed either.
  std::fputs("\n", stderr);
  return line;
}

}  // namespace talvane::cli
