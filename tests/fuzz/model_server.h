// A model of an MPD server for the model fuzzer: a queue of songs, a play state, elapsed
// time that moves with the fake clock, a volume (or none), a protocol version and a
// password with permissions. It writes each reply from its state at the moment the
// request reaches it, as MPD writes it, and keeps every state it went through with the
// moment that state began, so that a report can be held against what was true at one
// instant between a request and its reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace model {

using TimePoint = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

enum class Play { Stop, Play, Pause };
// What a connection may do: nothing, read the status and the song, or everything.
enum class Permission { None, Read, All };
// How the status names the volume: a number, no line at all (no mixer, since MPD 0.21),
// or "-1" as older servers and Mopidy say it.
enum class VolumeForm { Number, Missing, MinusOne };

// What the tracker is shown when a report is right: every field a poll writes (the
// record's text and number tables), texts in UTF-8, and the play state the status
// handler answers.
struct Report {
  std::string artist, title, album, genre, year, fileName, playerVersion;
  std::int32_t bitrate = 0, sampleRate = 0, trackNumber = 0, totalTime = 0, position = 0, volume = 0;
  std::int32_t playState = 0;
};
// Every field of report, named, one per line, for a finding.
std::string Describe(const Report& report);

// The longest prefix of a valid UTF-8 text that has at most limit bytes and ends at a
// character boundary.
std::string CutUtf8(std::string_view text, std::size_t limit);

// The first line of a greeting: a protocol version, maybe with words after it.
std::string_view VersionText(int index);
// The version alone, as a client keeps it: up to its first blank.
std::string_view VersionAlone(std::string_view versionText);

class Server {
 public:
  explicit Server(TimePoint start);

  // ---- Changes: what another client, a library update or the server's own clock does.
  // Each one is a new state from `now` on.
  void Next(TimePoint now);
  void Previous(TimePoint now);
  void Clear(TimePoint now);
  // Appends `count` songs of the song table from row `first` on, each with a new id.
  void Add(int first, int count, TimePoint now);
  void PlayOn(TimePoint now);
  void PauseOn(TimePoint now);
  void Stop(TimePoint now);
  void SetVolume(VolumeForm form, int volume, TimePoint now);
  // A new password (empty: none) and what connections may do without it, for
  // connections opened from now on.
  void SetPassword(std::string password, Permission withoutPassword);
  void SetVersion(int index) { version_ = index; }

  // ---- Requests. Each answers with the reply MPD writes, lines ended by line feeds;
  // a command the connection may not send answers ACK and changes nothing.
  std::string Greeting() const;
  std::string Status(Permission permission, TimePoint now) const;
  std::string CurrentSong(Permission permission) const;
  // A playback command line ("next", "pause 1", ...) carried out at `now`.
  std::string Command(std::string_view line, Permission permission, TimePoint now);
  // The permission a password gives; `refusal` is the error line when it gives none.
  Permission Password(std::string_view password, Permission had, std::string* reply) const;
  Permission WithoutPassword() const { return withoutPassword_; }
  int Version() const { return version_; }

  // ---- Truth.
  // The number of states so far; a state's index never changes.
  std::size_t States() const { return history_.size(); }
  // How many times the current song changed (to another, or to none) among the states
  // from `first` on.
  int SongChangesSince(std::size_t first) const;
  // Whether seen is what a report made from one state in [firstState, States()) at one
  // instant in [from, to] holds, with playerVersion as given. Empty when so; otherwise
  // the report of the last such state, for the finding.
  std::string Mismatch(const Report& seen, std::size_t firstState, TimePoint from, TimePoint to,
                       const std::vector<std::string>& versions) const;

 private:
  struct Entry {
    int id;
    int song;  // row of the song table
  };
  struct State {
    std::vector<Entry> queue;
    int current = -1;  // index into queue; -1 when nothing is current
    Play play = Play::Stop;
    milliseconds elapsedAtBegin{0};
    TimePoint begin;
    VolumeForm volumeForm = VolumeForm::Number;
    int volume = 80;
    int queueVersion = 1;
  };

  const State& Now() const { return history_.back(); }
  // A copy of the current state, elapsed time brought to now, to change and Commit.
  State Begin(TimePoint now) const;
  void Commit(State next);
  static milliseconds Elapsed(const State& state, TimePoint at);
  static void StartCurrent(State& state, TimePoint now);
  Report Expected(const State& state, std::int32_t position) const;

  std::vector<State> history_;
  int nextId_ = 1;
  int version_ = 0;
  std::string password_;
  Permission withoutPassword_ = Permission::All;
};

}  // namespace model
