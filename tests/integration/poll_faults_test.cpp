// What a tracker shows when the network and the server are unkind: every report is
// true of one song or the poll fails cleanly; a refused password is a failure that a
// corrected one mends; a slow server is slow, not dead; numbers of an earlier song do not
// stay on screen.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "tests/integration/runtime_fixture.h"

extern char** environ;

namespace {

using namespace runtime_test;

// A python peer of tests/integration in a process of its own (the fault proxy, a fake
// server), which prints the port it listens on and stops when its standard input closes.
class PeerProcess {
 public:
  PeerProcess(const char* script, std::vector<std::string> options) {
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) return;
    std::vector<std::string> arguments = {"python3", script};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    stdin_ = input[1];
    std::string line;
    char byte;
    while (read(output[0], &byte, 1) == 1 && byte != '\n') line += byte;
    close(output[0]);
    port_ = std::atoi(line.c_str());
  }
  ~PeerProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// tests/integration/fault_proxy.py between the plug-in and a server.
class FaultProxy : public PeerProcess {
 public:
  FaultProxy(int serverPort, std::vector<std::string> options)
      : PeerProcess(LIRVO_FAULT_PROXY, WithPort(serverPort, std::move(options))) {}

 private:
  static std::vector<std::string> WithPort(int serverPort, std::vector<std::string> options) {
    options.insert(options.begin(), std::to_string(serverPort));
    return options;
  }
};

// What the library holds of a song, as the server describes it.
struct Song {
  std::string file, title, artist, album, genre, date;
  int length, sampleRate, trackNumber;
};

std::string CutUtf8(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The playlist's songs in its order, read from the server itself.
std::vector<Song> Playlist(int port) {
  std::vector<Song> songs;
  while (true) {
    auto info = Ask(port, "playlistinfo " + std::to_string(songs.size()));
    if (info.find("file") == info.end()) return songs;
    songs.push_back(Song{info["file"], CutUtf8(info["Title"], 255), info["Artist"], info["Album"], info["Genre"],
                         info["Date"], std::atoi(info["Time"].c_str()), std::atoi(info["Format"].c_str()),
                         std::atoi(info["Track"].c_str())});
  }
}

int ThreadCount() {
  int threads = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return threads;
}

bool Written(const TrackInfo& track, const TrackInfo& before) {
  return std::memcmp(&track.fileName, &before.fileName, sizeof track.fileName) != 0;
}

class PollFaults : public PluginInRuntime {
 protected:
  // One info request as the tracker makes it: 1 a report, 0 no connection yet (the
  // record untouched), -1 a failed poll (the record untouched as well).
  int Report(TrackInfo& track) {
    std::memset(&track, 0xA5, sizeof track);
    const TrackInfo before = track;
    const std::int32_t result = registration.info(reinterpret_cast<std::uintptr_t>(&track), 0);
    if (result == 0 && Written(track, before)) return 1;
    EXPECT_EQ(std::memcmp(&track, &before, sizeof track), 0) << "a record written by a request that answered " << result;
    return result;
  }

  // Reports until one comes, for at most `limit`.
  bool WaitReport(TrackInfo& track, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (Report(track) == 1) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(PollFaults, EveryReportIsOneSongOrACleanFailure) {
  // Regression: with songs changing quickly, reports paired one song's tags with the
  // next one's rate and elapsed time, and a reply cut short showed an artist cut
  // mid-value with the other tags missing.
  FixtureServer server;
  ASSERT_NE(server.port(), 0);
  const std::vector<Song> playlist = Playlist(server.port());
  const int songCount = static_cast<int>(playlist.size());
  ASSERT_GE(songCount, 5);
  std::map<std::string, Song> songs;
  for (const Song& song : playlist) songs[song.file] = song;
  FaultProxy proxy(server.port(), {"--seed", "20261222", "--cut-chance", "0.03", "--delay-chance", "0.03",
                                   "--max-delay", "0.03", "--trickle-chance", "0.02"});
  ASSERT_NE(proxy.port(), 0);
  const char* pollsSetting = std::getenv("LIRVO_FAULT_POLLS");
  const int polls = pollsSetting != nullptr ? std::atoi(pollsSetting) : 400;

  Load();
  Start(proxy.port());
  TrackInfo first;
  ASSERT_TRUE(WaitReport(first, 15s));
  ReleaseTexts(first);
  talvane::JoinWorkerThreads();
  const int threadsAtStart = ThreadCount();

  std::atomic<bool> changing{true};
  std::thread changer([&] {
    std::mt19937 random(7);
    while (changing) {
      Ask(server.port(), "play " + std::to_string(random() % songCount));
      std::this_thread::sleep_for(std::chrono::milliseconds(80 + random() % 220));
    }
  });

  int reports = 0, failures = 0;
  for (int poll = 0; poll < polls; ++poll) {
    SCOPED_TRACE("poll " + std::to_string(poll));
    TrackInfo track;
    const int result = Report(track);
    if (result == -1) ++failures;
    if (result != 1) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    ++reports;
    const std::string file = Narrow(track.fileName);
    auto song = songs.find(file);
    ASSERT_NE(song, songs.end()) << "a report of no song of the library: '" << file << "'";
    const Song& expected = song->second;
    EXPECT_EQ(Narrow(track.title), expected.title) << file;
    EXPECT_EQ(Narrow(track.artist), expected.artist) << file;
    EXPECT_EQ(Narrow(track.album), expected.album) << file;
    EXPECT_EQ(Narrow(track.genre), expected.genre) << file;
    EXPECT_EQ(Narrow(track.year), expected.date) << file;
    EXPECT_EQ(track.totalTime, expected.length) << file;
    EXPECT_EQ(track.trackNumber, expected.trackNumber) << file;
    // Right after a song starts the server may not know its format yet; what it never
    // does is give another song's.
    EXPECT_TRUE(track.sampleRate == expected.sampleRate || track.sampleRate == 0)
        << file << ": sample rate " << track.sampleRate << ", the song's " << expected.sampleRate;
    EXPECT_LE(track.position, expected.length) << file;
    ReleaseTexts(track);
  }
  changing = false;
  changer.join();

  // The faults must leave room for reports, or the run proves nothing.
  EXPECT_GE(reports, polls / 3) << failures << " failures";
  std::printf("%d polls: %d reports, %d clean failures\n", polls, reports, failures);

  // Once the network settles nothing is left over: no text, no thread, one connection.
  TrackInfo track;
  ASSERT_TRUE(WaitReport(track, 15s));
  ReleaseTexts(track);
  talvane::JoinWorkerThreads();
  EXPECT_EQ(ThreadCount(), threadsAtStart);
  Unload();
  EXPECT_EQ(LiveHostAllocations(), baseline_);
}

TEST_F(PollFaults, ASlowButLiveServerIsNotADeadOne) {
  // Regression: a reply whose bytes came one per millisecond failed every poll.
  FixtureServer server("--play");
  ASSERT_NE(server.port(), 0);
  FaultProxy proxy(server.port(), {"--trickle-chance", "1", "--trickle-gap", "0.001", "--delay-chance", "0"});
  Load();
  Start(proxy.port());
  TrackInfo track;
  ASSERT_TRUE(WaitReport(track, 20s));
  EXPECT_EQ(Narrow(track.fileName), Ask(server.port(), "currentsong")["file"]);
  ReleaseTexts(track);
}

TEST_F(PollFaults, AReplyThatDoesNotEndInTheTimeOutFailsThePoll) {
  // Each byte comes well within the receive time-out, but the status reply would take
  // ten seconds or more: the poll gives up on it once the time-out has passed.
  FixtureServer server("--play");
  ASSERT_NE(server.port(), 0);
  FaultProxy proxy(server.port(), {"--trickle-chance", "1", "--trickle-gap", "0.04", "--delay-chance", "0"});
  Load();
  Start(proxy.port());
  const auto deadline = Clock::now() + 20s;
  int result = 0;
  std::chrono::steady_clock::duration took{};
  while (result == 0 && Clock::now() < deadline) {
    TrackInfo track;
    const auto started = Clock::now();
    result = Report(track);
    took = Clock::now() - started;
    if (result == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(result, -1);
  // The greeting takes half a second; then five seconds for the status reply.
  EXPECT_LT(took, 8s);
}

TEST_F(PollFaults, ACommandAndTheOptionsApplyWaitNoLongerThanThePollsBound) {
  // Regression: a reply whose bytes came every 4 s held connectionLock for 8 s and more,
  // and a playback command or the options page's Apply, on the host's own thread, waited
  // behind it all that time. The poll's whole exchange ends within 5 s of its first wait.
  PeerProcess server(LIRVO_FAKE_SERVERS, {"trickle", "--gap", "4"});
  ASSERT_NE(server.port(), 0);
  Load();
  Start(server.port());
  // The connection that init's attempt installs, which the poll below uses.
  talvane::JoinWorkerThreads();

  // A poll that waits on the slow reply, on a thread of its own as the tracker's would be.
  const auto pollStarted = Clock::now();
  std::thread poll([] {
    TrackInfo track{};
    EXPECT_EQ(registration.info(reinterpret_cast<std::uintptr_t>(&track), 0), -1);
  });
  // The greeting comes at once; well before this the poll waits for the status reply.
  std::this_thread::sleep_for(300ms);

  constexpr std::int32_t kNextCommand = 5;  // the tracker's code for "next"
  // {label, what the host or the tracker does meanwhile}
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"a playback command", [] { EXPECT_EQ(registration.command(0, kNextCommand), 0); }},
      {"the options page's apply", [this, &server] { Configure(server.port()); }},
  };
  std::vector<std::thread> callers;
  std::vector<Clock::duration> done(std::size(calls));
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    callers.emplace_back([&, i] {
      calls[i].second();
      done[i] = Clock::now() - pollStarted;
    });
  }
  for (std::thread& caller : callers) caller.join();
  poll.join();
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(calls[i].first);
    const double seconds = std::chrono::duration<double>(done[i]).count();
    std::printf("%s done %.2f s after the poll began\n", calls[i].first, seconds);
    EXPECT_LT(seconds, 5.5);
  }
}

TEST_F(PollFaults, AWrongPasswordFailsUntilTheRightOneIsSet) {
  // Regression: a wrong password was shown as a connected player with no song, and a
  // corrected one was never sent on the open connection.
  FixtureServer server("--password rightpass --play");
  const std::string playing =
      Ask(server.port(), "command_list_begin\npassword rightpass\ncurrentsong\ncommand_list_end")["file"];
  ASSERT_FALSE(playing.empty());
  ASSERT_NE(server.port(), 0);
  Load();
  talvane::RaiseEvent("Talvane/System/ModulesLoaded", 0, 0);
  Configure(server.port(), "wrongpass");
  EXPECT_EQ(registration.init(0, 0), 0);

  int failures = 0;
  const auto wrongUntil = Clock::now() + 3s;
  while (Clock::now() < wrongUntil) {
    TrackInfo track;
    const int result = Report(track);
    ASSERT_NE(result, 1) << "a report from a server that refused every request";
    failures += result == -1;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(failures, 1);

  // The host is not restarted: the options page alone changes the password.
  Configure(server.port(), "rightpass");
  TrackInfo track;
  ASSERT_TRUE(WaitReport(track, 5s));
  EXPECT_EQ(Narrow(track.fileName), playing);
  ReleaseTexts(track);
}

TEST_F(PollFaults, NumbersOfAnEarlierSongDoNotStay) {
  // Regression: after a song with track 6 came one with no track tag, and after a stop,
  // the report still showed the track, the elapsed time and the rates.
  FixtureServer server;
  ASSERT_NE(server.port(), 0);
  const std::vector<Song> playlist = Playlist(server.port());
  int taggedAt = -1, untaggedAt = -1;
  for (int index = 0; index < static_cast<int>(playlist.size()); ++index) {
    if (playlist[index].trackNumber != 0 && taggedAt < 0) taggedAt = index;
    if (playlist[index].trackNumber == 0 && untaggedAt < 0) untaggedAt = index;
  }
  ASSERT_GE(taggedAt, 0);
  ASSERT_GE(untaggedAt, 0) << "the library needs a song without a track number";
  Load();
  Start(server.port());
  ASSERT_TRUE(WaitConnected());

  auto playAndReport = [&](const std::string& command) {
    Ask(server.port(), command);
    // Until the server has opened the song, it reports no rate; wait for one.
    TrackInfo track{};
    for (int attempt = 0; attempt < 50; ++attempt) {
      EXPECT_EQ(registration.info(reinterpret_cast<std::uintptr_t>(&track), 0), 0);
      if (command.rfind("play", 0) != 0 || track.sampleRate != 0) break;
      ReleaseTexts(track);
      std::this_thread::sleep_for(50ms);
    }
    return track;
  };

  TrackInfo track = playAndReport("play " + std::to_string(taggedAt));
  EXPECT_NE(track.trackNumber, 0);
  EXPECT_NE(track.sampleRate, 0);
  ReleaseTexts(track);

  track = playAndReport("play " + std::to_string(untaggedAt));
  EXPECT_EQ(Narrow(track.title), "No Track Number");
  EXPECT_EQ(track.trackNumber, 0);
  ReleaseTexts(track);

  track = playAndReport("stop");
  EXPECT_EQ(track.position, 0);
  EXPECT_EQ(track.bitrate, 0);
  EXPECT_EQ(track.sampleRate, 0);
  EXPECT_EQ(Narrow(track.title), "No Track Number") << "the stopped-on song is still the current one";
  ReleaseTexts(track);
}

}  // namespace
