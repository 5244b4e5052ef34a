// One client polling one MPD server: "status" then "currentsong", N times, on one open
// connection. The clients compared:
//   A  the plug-in in the host runtime, through the tracker's info handler;
//   B  a bare socket loop that reads each reply to its OK line, the floor;
//   C  libmpdclient's mpd_run_status and mpd_run_current_song.
// Prints one JSON line with the figures of the timed loop; bench/run drives it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mpd/client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/services.h"
#include "lirvo/records.h"
#include "platform/lirvo/wire_notes.h"
#include "platform/talvane/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

// The defaults for port and plugin mark what was not given; ParseOptions rejects them at its end,
// the empty plugin for client A alone.
struct Options {
  char client = 'A';
  int port = 0;
  long polls = 1000;
  long warmup = 20;
  std::string plugin;
};

// Also ends a run whose setup or warm-up fails, with status 2; a poll that fails in the timed loop
// exits with 1 instead. As it never returns, callers need no error path after it.
[[noreturn]] void Usage(const char* message) {
  std::fprintf(stderr,
               "poll_bench: %s\nusage: poll_bench --client A|B|C --port N [--polls N] "
               "[--warmup N] [--plugin PATH]\n",
               message);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Flags come in pairs, so a last flag on its own stops here, before its name is looked at.
    if (i + 1 >= argc) Usage("a flag needs a value");
    std::string value = argv[++i];
    // The size test comes first because strchr also finds the terminating NUL, which an empty
    // value would yield as value[0].
    if (flag == "--client" && value.size() == 1 && std::strchr("ABC", value[0])) {
      options.client = value[0];
    } else if (flag == "--port") {
      // atoi gives 0 for text that is no number, so "--port abc" is refused by the range check
      // after the loop.
      options.port = std::atoi(value.c_str());
    } else if (flag == "--polls") {
      options.polls = std::atol(value.c_str());
    } else if (flag == "--warmup") {
      options.warmup = std::atol(value.c_str());
    } else if (flag == "--plugin") {
      options.plugin = value;
    } else {
      Usage(("unknown flag or value: " + flag).c_str());
    }
  }
  if (options.port <= 0 || options.polls <= 0) Usage("--port and --polls must be positive");
  if (options.client == 'A' && options.plugin.empty()) Usage("client A needs --plugin");
  return options;
}

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks after the six characters of "VmRSS:" and stops at the unit: "VmRSS:
    // 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double CpuSeconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// The before and after members are levels read on either side of the timed loop; the others are
// differences across it.
struct Figures {
  double seconds = 0;
  double userSeconds = 0;
  double systemSeconds = 0;
  long residentBefore = 0;
  long residentAfter = 0;
  long long allocations = 0;
  long long liveBefore = 0;
  long long liveAfter = 0;
};

// The CPUs this process may run on, as a JSON array: bench/run pins each client and
// checks here that the pinning took.
std::string AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string list;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "[]";
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // CPUs 2 and 3 give "2, 3", which the return wraps to "[2, 3]"; a failed query gives an empty
    // array, so the output stays valid JSON.
    if (CPU_ISSET(cpu, &set)) list += (list.empty() ? "" : ", ") + std::to_string(cpu);
  }
  return "[" + list + "]";
}

// Host allocations not yet released. Both counts are made signed before the subtraction, so the
// difference can fall below zero.
long long LiveHostTexts() {
  auto counts = talvane::HostAllocationCounts();
  return static_cast<long long>(counts.allocations) - static_cast<long long>(counts.releases);
}

// Times polls() calls of poll, after warmup untimed ones.
template <typename Poll>
Figures Measure(const Options& options, Poll poll) {
  // Runs before any reading is taken, so first-call costs stay out of the figures. A warmup of 0
  // or less skips it.
  for (long i = 0; i < options.warmup; ++i) {
    if (!poll()) Usage("a warm-up poll failed");
  }
  Figures figures;
  // Memory and host counts are read before the clock starts, and again after it stops, so that
  // reading /proc costs the timed loop nothing.
  figures.residentBefore = ResidentKib();
  figures.liveBefore = LiveHostTexts();
  const auto allocationsBefore = talvane::HostAllocationCounts().allocations;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto started = Clock::now();
  for (long i = 0; i < options.polls; ++i) {
    // Used only in the failure message, where it tells a poll that failed at once from one that
    // waited for a timeout.
    const auto pollStarted = Clock::now();
    if (!poll()) {
      std::fprintf(stderr, "poll_bench: poll %ld failed after %.3f s\n", i,
                   std::chrono::duration<double>(Clock::now() - pollStarted).count());
      std::exit(1);
    }
  }
  // The wall clock stops before the second getrusage, as it started after the first, so the CPU
  // interval encloses the timed one.
  figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  getrusage(RUSAGE_SELF, &after);
  figures.userSeconds = CpuSeconds(after.ru_utime) - CpuSeconds(before.ru_utime);
  figures.systemSeconds = CpuSeconds(after.ru_stime) - CpuSeconds(before.ru_stime);
  figures.allocations = static_cast<long long>(talvane::HostAllocationCounts().allocations - allocationsBefore);
  figures.liveAfter = LiveHostTexts();
  figures.residentAfter = ResidentKib();
  return figures;
}

// --- A: the plug-in, registered with this program as its tracker.

PlayerRegistration registration{};
bool registered = false;

// Stands in for the tracker's registration service. The record is valid only during this call, so
// it is copied; the texts it points to are not.
std::intptr_t PlayerService(EventValue operation, EventValue record) {
  if (operation != kRegisterPlayerOperation) return 0;
  registration = *reinterpret_cast<const PlayerRegistration*>(record);
  registered = true;
  return 1;
}

Figures RunPlugin(const Options& options) {
  // The process id gives each concurrent run a profile directory of its own.
  auto profile = std::filesystem::temp_directory_path() /
                 ("lirvo-poll-bench-" + std::to_string(getpid()));
  std::string error;
  if (!talvane::OpenProfile(profile.string(), &error)) Usage(error.c_str());
  // The notes of the wire judge every byte of the plug-in's connections in the program,
  // so they do here; naming them also links them in.
  talvane::WatchConnections(&lirvo::WireWatch());
  // The service has to exist before the plug-in can look for it. Whether it registers on loading
  // or on ModulesLoaded, the flag is tested only after both.
  talvane::ProvideService(kPlayerService, PlayerService);
  if (talvane::LoadPlugin(options.plugin, &error) != talvane::PluginLoad::Loaded) Usage(error.c_str());
  auto pages = talvane::OpenOptions();
  if (pages.size() != 1) Usage("the plug-in offers no options page");
  talvane::ShowOptionsPage(pages[0]);
  talvane::SetFieldTextByUser(pages[0], 1011, u"127.0.0.1");
  talvane::SetFieldTextByUser(pages[0], 1012, talvane::Utf8ToUtf16(std::to_string(options.port)));
  talvane::ApplyOptions();
  talvane::CloseOptions();
  talvane::RaiseEvent("Talvane/System/ModulesLoaded", 0, 0);
  if (!registered) Usage("the plug-in did not register as a player");

  registration.init(0, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // init may return before the connection stands, so check is asked every 5 ms until it answers 1
  // (kConnected). Any other answer, a failed check included, just means another try until the
  // deadline.
  while (registration.check(0, 0) != 1) {
    if (Clock::now() > deadline) Usage("the plug-in did not connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // One record, zeroed at the start, serves every poll, so setting it up is not part of the timed
  // work.
  TrackInfo track{};
  Figures figures = Measure(options, [&] {
    if (registration.info(reinterpret_cast<std::uintptr_t>(&track), 0) != 0) return false;
    // The tracker owns the texts it is handed.
    for (const TrackTextField& field : kTrackTextFields) FreeHostMemory(const_cast<WideChar*>(track.*field.member));
    return true;
  });
  // The handlers in registration point into the plug-in's module, so deinit must be called before
  // the module is unloaded.
  registration.deinit(0, 0);
  talvane::UnloadPlugins();
  std::filesystem::remove_all(profile);
  return figures;
}

// --- B: the floor.

class BareSocket {
 public:
  explicit BareSocket(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() leaves -1 in fd_, which connect refuses, so this one check covers both
    // calls.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Usage("cannot connect");
    int on = 1;
    // Sends each short command at once instead of letting the kernel hold it back to join it with
    // later bytes.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The greeting must be consumed here, or its bytes would stand at the head of the first reply.
    if (!ReadReply(true)) Usage("no greeting");
  }
  ~BareSocket() { close(fd_); }

  bool Ask(const char* line, std::size_t length) {
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; without it SIGPIPE
    // would end the process. A partial send also counts as failure.
    if (send(fd_, line, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return false;
    return ReadReply(false);
  }

 private:
  // Reads until the buffer ends with a line that is OK or begins with ACK.
  bool ReadReply(bool greeting) {
    // Each reply starts at the front of the buffer, dropping what was there, so only one command
    // may be outstanding at a time.
    std::size_t held = 0;
    while (true) {
      ssize_t count = recv(fd_, buffer_.data() + held, buffer_.size() - held, 0);
      if (count <= 0) return false;
      held += static_cast<std::size_t>(count);
      if (buffer_[held - 1] != '\n') continue;
      if (greeting) return true;
      // A reply with no lines before its OK, such as currentsong when there is no song.
      if (held == 3 && std::memcmp(buffer_.data(), "OK\n", 3) == 0) return true;
      // The leading newline makes OK a whole line: a chunk ending in "Title: OK\n" has a space
      // before the OK and reading goes on.
      if (held >= 4 && std::memcmp(buffer_.data() + held - 4, "\nOK\n", 4) == 0) return true;
      if (std::memcmp(buffer_.data(), "ACK", 3) == 0) return false;
      if (held == buffer_.size()) return false;
    }
  }

  int fd_ = -1;
  // As large as the runtime's receive buffer may grow, for replies with long lines.
  std::vector<char> buffer_ = std::vector<char>(talvane::kMaxReceiveBufferSize);
};

Figures RunBareSocket(const Options& options) {
  BareSocket server(options.port);
  static const char kStatus[] = "status\n";
  static const char kCurrentSong[] = "currentsong\n";
  return Measure(options, [&] {
    // The && sends the second command only after the first reply has been read to its end, as
    // ReadReply requires.
    return server.Ask(kStatus, sizeof kStatus - 1) && server.Ask(kCurrentSong, sizeof kCurrentSong - 1);
  });
}

// --- C: libmpdclient.

Figures RunLibmpdclient(const Options& options) {
  mpd_connection* connection = mpd_connection_new("127.0.0.1", static_cast<unsigned>(options.port), 5000);
  // A failed connect usually still returns an object that carries the error, so both tests are
  // needed.
  if (connection == nullptr || mpd_connection_get_error(connection) != MPD_ERROR_SUCCESS) {
    Usage("libmpdclient cannot connect");
  }
  Figures figures = Measure(options, [&] {
    mpd_status* status = mpd_run_status(connection);
    if (status == nullptr) return false;
    mpd_status_free(status);
    mpd_song* song = mpd_run_current_song(connection);
    // A null song can mean that there is no current song or that the command failed; the
    // connection's error on the next line tells them apart.
    if (song != nullptr) mpd_song_free(song);
    return mpd_connection_get_error(connection) == MPD_ERROR_SUCCESS;
  });
  mpd_connection_free(connection);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  Figures figures;
  switch (options.client) {
    case 'A': figures = RunPlugin(options); break;
    case 'B': figures = RunBareSocket(options); break;
    // ParseOptions admits only A, B and C, so the default is C.
    default: figures = RunLibmpdclient(options); break;
  }
  // Errors go to stderr and exit earlier, so stdout carries this line only when every poll
  // succeeded.
  std::printf(
      "{\"client\": \"%c\", \"polls\": %ld, \"seconds\": %.6f, \"user_seconds\": %.6f, "
      "\"system_seconds\": %.6f, \"host_allocations\": %lld, \"live_host_texts_before\": %lld, "
      "\"live_host_texts_after\": %lld, \"resident_kib_before\": %ld, \"resident_kib_after\": %ld, "
      "\"cpus\": %s}\n",
      options.client, options.polls, figures.seconds, figures.userSeconds, figures.systemSeconds,
      figures.allocations, figures.liveBefore, figures.liveAfter, figures.residentBefore,
      figures.residentAfter, AllowedCpus().c_str());
  return 0;
}
