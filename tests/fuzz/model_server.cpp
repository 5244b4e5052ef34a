/*
 * Plays an MPD server: it answers status, currentsong and control commands, and works out from the
 * same data what a tracker should report. A change copies the present state with Begin, alters the
 * copy and appends it with Commit, so earlier states stay in the history. Replies are made from
 * the present state, while Mismatch walks the history over a call's time span and compares the
 * tracker's report with what Expected gives. Queue entries refer to songs by their row in a fixed
 * table. Changes have to come in time order, because a state ends where the next one begins.
 */
#include "tests/fuzz/model_server.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "lirvo/records.h"

namespace model {
namespace {

// The key only points at its text, which the table gives as literals; the value owns its text,
// since some values are built with Repeat.
struct Tag {
  const char* key;
  std::string value;
};

// The songs a queue is filled from. Tags stand in the order a file stores them, so that
// a key that is the tail of another (AlbumArtist, Artist), one that another begins
// (ArtistSort, OriginalDate) and a tag with two values come as MPD sends them, beside
// tags a server sends that no field shows; the texts pass 255 bytes, hold multi-byte
// characters across that cut, are empty, or look like other keys. Stations write their
// titles as "Artist - Title", with a second separator, with an empty title or none.
struct SongRow {
  std::string file;
  // Order and duplicates matter: CurrentSong sends all of them as they stand, while Expected takes
  // the first of a key, so the row with two Artist tags must show the first.
  std::vector<Tag> tags;
  int length;  // whole seconds; 0 when unknown (a stream), and the reply has no Time line
  int bitrate;
  // Sent unchanged in both replies. Its leading digits are the sample rate expected in a report:
  // "44100:f:2" gives 44100, "dsd64:2" gives 0 because it starts with a letter.
  const char* audio;
};

// Counts pieces, not bytes: a two-byte character repeated 150 times makes 300 bytes.
std::string Repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Built once and never changed, so pointers to rows and views of their texts stay valid. Queue
// entries hold row numbers, and the constructor queues rows 0 to 2 without wrapping them, so the
// table needs at least three rows.
const std::vector<SongRow>& Songs() {
  static const std::vector<SongRow> rows = {
      {"music/ada-sine/01-album-artist-first.flac",
       {{"AlbumArtistSort", "Sine, Ada"}, {"AlbumArtist", "Ada Sine"}, {"ArtistSort", "Sine, Ada"},
        {"Artist", "Ada Sine"}, {"Title", "Album Artist First"}, {"Album", "Fixture Tones"},
        {"OriginalDate", "1999-01-01"}, {"Track", "1"}, {"Disc", "2/2"}, {"Date", "2021"},
        {"Genre", "Test Tone"}, {"Composer", "Ada Sine"}, {"Performer", "The Sines"}, {"Label", "Tone Records"},
        {"MUSICBRAINZ_ARTISTID", "0383dadf-2a4e-4d10-a46a-e9e041da8eb3"},
        {"MUSICBRAINZ_ALBUMID", "f5093c06-23e3-404f-aeaa-40f72885ee3a"},
        {"MUSICBRAINZ_TRACKID", "8f3471b5-7e6a-48da-86a9-c1c07a0f47ae"}},
       30, 25, "8000:16:1"},
      {"music/\xe7\x8b\xbc/\xe6\x9d\xb1\xe4\xba\xac.mp3",
       {{"Artist", "\xc5\x8c" "kami \xe7\x8b\xbc"}, {"Artist", "Second Artist"},
        {"Title", "\xe6\x9d\xb1\xe4\xba\xac \xe2\x80\x93 \xe3\x83\x8a\xe3\x82\xa4\xe3\x83\x88 \xf0\x9f\x8c\x83"},
        {"Album", "Caf\xc3\xa9"}, {"Genre", "J-Pop"}, {"Track", "05"}, {"Date", "2019-03-01"}},
       245, 320, "44100:16:2"},
      // The title's 255th byte is the second of a two-byte character; the artist is one
      // byte too long, the album exactly long enough.
      {"music/long/" + Repeat("d", 300) + ".ogg",
       {{"Title", "ab" + Repeat("\xc3\xbc", 150)}, {"Artist", Repeat("x", 256)}, {"Album", Repeat("y", 255)},
        {"Composer", ""}, {"Genre", ""}, {"Track", "3/12"}},
       0, 128, "48000:24:2"},
      {"music/untagged.dsf", {}, 600, 0, "dsd64:2"},
      {"http://radio.example/stream",
       {{"Name", "Radio Example"}, {"Title", "Some Artist - Some Title"}}, 0, 192, "44100:f:2"},
      {"https://radio.example/live", {{"Title", "Band - Song - Live at the Hall"}, {"Name", "Two Dash FM"}}, 0, 128,
       "48000:16:2"},
      {"http://radio.example/quiet", {{"Name", "Empty Title Radio"}, {"Title", ""}}, 0, 64, "22050:16:1"},
      {"http://radio.example/bare", {{"Comment", "neither a title nor a name"}}, 0, 96, "44100:16:2"},
      {"http://radio.example/tagged", {{"Artist", "Known Artist"}, {"Title", "Not - Split"}, {"Name", "Tagged FM"}},
       0, 160, "44100:16:2"},
      {"music/keys/odd.wav",
       {{"Title", "state: play"}, {"Artist", "Id: 7"}, {"Album", "\"quoted\" and \\back\\slashed"},
        {"Date", "file: not a file"}, {"Track", "-3"}, {"Genre", "Time: 99"}},
       100, 1411, "44100:16:2"},
  };
  return rows;
}

// Versions as servers say them, with words after them or not; then one of every length
// to 20 bytes, and one with a character of two, three or four bytes at every place where
// it ends at the 15th byte, the most a client keeps, or spans it.
const std::vector<std::string>& Versions() {
  static const std::vector<std::string> versions = [] {
    std::vector<std::string> made = {
        "0.23.5", "0.24.0", "0.19.0", "0.16.0", "0.23.5 x x x", "0.24.0-development-snapshot",
        "0.21.\xce\xb2\xce\xb2\xce\xb2\xce\xb2\xce\xb2 beta",
    };
    // Has to be at least kLongest bytes long, or substr would give shorter versions than asked
    // for, and must hold no space, or VersionAlone would cut it.
    constexpr std::string_view kFiller = "0.23.5.1234567890123456789";
    constexpr std::size_t kLongest = 20;
    constexpr std::size_t kKept = 15;
    // Gives 21 versions, the first of them empty, so that a greeting with nothing after its prefix
    // occurs too.
    for (std::size_t length = 0; length <= kLongest; ++length) made.emplace_back(kFiller.substr(0, length));
    for (std::string_view character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5"}) {
      // A two-byte character starts at offsets 13 and 14: from 13 it ends exactly with the 15th
      // byte, from 14 it spans the cut. A four-byte one starts at 11 to 14.
      for (std::size_t at = kKept - character.size(); at < kKept; ++at) {
        for (std::size_t length = at + character.size(); length <= kLongest; ++length) {
          std::string version = std::string(kFiller.substr(0, at)) + std::string(character);
          // The filler starts over after the character. The subtraction cannot wrap below zero,
          // since length begins at the size of the version made so far.
          made.push_back(version + std::string(kFiller.substr(0, length - version.size())));
        }
      }
    }
    return made;
  }();
  return versions;
}

// Compares whole keys, so "Artist" does not match "ArtistSort". The flag tells a missing tag from
// one with an empty value, which both return an empty view.
std::string_view FirstValue(const SongRow& song, std::string_view key, bool* found) {
  for (const Tag& tag : song.tags) {
    if (key == tag.key) {
      *found = true;
      return tag.value;
    }
  }
  *found = false;
  return {};
}

// A number's leading digits, as a client reads "3/12" or "44100:16:2".
std::int32_t LeadingNumber(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  // Takes at most one sign and steps past it. So "-3" gives -3, "05" gives 5, "3/12" stops at the
  // slash with 3, and an empty text gives 0.
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  std::int64_t number = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) number = number * 10 + (text[at] - '0');
  return static_cast<std::int32_t>(negative ? -number : number);
}

// Rounds halves up: 1499 ms is 1 and 1500 ms is 2. Status and Mismatch both use it, so the time
// sent and the positions accepted follow one rule.
std::int64_t RoundedSeconds(milliseconds elapsed) { return (elapsed.count() + 500) / 1000; }

// Cuts into seconds and milliseconds without rounding; the padding keeps 61005 ms as "61.005"
// rather than "61.5".
std::string Seconds3(milliseconds elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(elapsed.count() / 1000),
                static_cast<long long>(elapsed.count() % 1000));
  return text;
}

const char* StateWord(Play play) {
  switch (play) {
    case Play::Stop: return "stop";
    case Play::Play: return "play";
    case Play::Pause: return "pause";
  }
  return "stop";
}

// The numbers a report's playState is compared with; 0 comes only from a value outside the enum.
std::int32_t TrackerState(Play play) {
  switch (play) {
    case Play::Stop: return 3;
    case Play::Play: return 1;
    case Play::Pause: return 2;
  }
  return 0;
}

// The brackets hold MPD's error code and the command's place in a command list, which is 0 for a
// command sent alone.
std::string Refusal(std::string_view command) {
  return "ACK [4@0] {" + std::string(command) + "} you don't have permission for \"" + std::string(command) + "\"\n";
}

// Relies on the enumerators of Permission standing in rising order of rights; reordering them
// would change who may do what.
bool Allows(Permission have, Permission need) { return static_cast<int>(have) >= static_cast<int>(need); }

// What a stream shows where its song has no tags of its own: a station sends its title
// as "Artist - Title", split at the first " - " when there is no Artist, and its name,
// which stands in for a missing or empty title and a missing album. Empty texts show the
// defaults.
void ExpectStationTexts(const SongRow& song, Report& report) {
  // Expected has already filled in the plain tag texts, so this overwrites only what a stream
  // shows differently, and an early return leaves the rest as it was.
  bool hasArtist = false, hasAlbum = false, found = false;
  FirstValue(song, "Artist", &hasArtist);
  FirstValue(song, "Album", &hasAlbum);
  const std::string_view title = FirstValue(song, "Title", &found);
  const std::string_view station = FirstValue(song, "Name", &found);
  const auto shown = [](std::string_view value, const char* missing) {
    return value.empty() ? std::string(missing) : CutUtf8(value, 255);
  };
  // Asks whether the tag is missing, not whether it is empty: an Album tag with no text keeps its
  // empty text.
  if (!hasAlbum) report.album = shown(station, "Unknown album");
  // Covers a missing title as well as an empty one. With no station name either, as in the row
  // with only a Comment, the default appears.
  if (title.empty()) {
    report.title = shown(station, "Unknown track");
    return;
  }
  const std::size_t separator = title.find(" - ");
  // An Artist tag keeps the title whole, so "Not - Split" stays as it is.
  if (hasArtist || separator == std::string_view::npos) return;
  // Only the first separator counts: "Band - Song - Live at the Hall" gives the artist "Band" and
  // the title "Song - Live at the Hall".
  report.artist = shown(title.substr(0, separator), "Unknown artist");
  // The 3 is the length of the separator. A title that ends with it leaves an empty rest, which
  // substr allows and which shows the default.
  report.title = shown(title.substr(separator + 3), "Unknown track");
}

}  // namespace

// Looks at the first byte to be dropped and steps back while it is a continuation byte, so no
// character is split. With limit 255 and "ab" followed by two-byte characters, offset 255 is a
// second byte, so the cut moves to 254 and the whole character goes.
std::string CutUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}


std::string_view VersionText(int index) {
  const int count = static_cast<int>(Versions().size());
  // Wraps any index into the table, negative ones too: -1 gives the last version.
  return Versions()[((index % count) + count) % count];
}

std::string_view VersionAlone(std::string_view versionText) {
  // Without a space find returns npos, and min then takes the whole text; "0.23.5 x x x" gives
  // "0.23.5".
  return versionText.substr(0, std::min(versionText.find(' '), versionText.size()));
}

// Mismatch compares reports through this text, so a field left out here would no longer be
// checked.
std::string Describe(const Report& report) {
  std::string text;
  const auto add = [&text](const char* name, const std::string& value) { text += std::string("  ") + name + ": " + value + "\n"; };
  add("playState", std::to_string(report.playState));
  add("artist", report.artist);
  add("title", report.title);
  add("album", report.album);
  add("genre", report.genre);
  add("year", report.year);
  add("fileName", report.fileName);
  add("playerVersion", report.playerVersion);
  add("bitrate", std::to_string(report.bitrate));
  add("sampleRate", std::to_string(report.sampleRate));
  add("trackNumber", std::to_string(report.trackNumber));
  add("totalTime", std::to_string(report.totalTime));
  add("position", std::to_string(report.position));
  add("volume", std::to_string(report.volume));
  return text;
}

// Starts with three songs queued and the first one playing, so the history holds a state from the
// beginning.
Server::Server(TimePoint start) {
  State first;
  first.begin = start;
  for (int song = 0; song < 3; ++song) first.queue.push_back(Entry{nextId_++, song});
  first.current = 0;
  first.play = Play::Play;
  history_.push_back(first);
}

// While playing, time runs on from the value stored at the state's begin; paused or stopped, it
// stands still. A moment before the begin adds nothing.
milliseconds Server::Elapsed(const State& state, TimePoint at) {
  milliseconds elapsed = state.elapsedAtBegin;
  if (state.play == Play::Play && at > state.begin) {
    elapsed += std::chrono::duration_cast<milliseconds>(at - state.begin);
  }
  // This server holds a song at its end rather than moving on by itself: a change of
  // song comes only from the fuzzer's input, at a moment it chose.
  if (state.current >= 0) {
    const int length = Songs()[state.queue[state.current].song].length;
    // A 30-second song begun at 29 s and asked about 5 s later gives 30 s, not 34 s. A length of 0
    // sets no limit, so a stream runs on.
    if (length > 0) elapsed = std::min(elapsed, milliseconds(length * 1000));
  }
  return elapsed;
}

// Folds the time played so far into the copy before moving its begin. Without that, pausing 12 s
// into a song would lose those 12 s. Nothing is recorded until Commit, so a caller may simply drop
// the copy.
Server::State Server::Begin(TimePoint now) const {
  State next = Now();
  next.elapsedAtBegin = Elapsed(next, now);
  next.begin = now;
  return next;
}

// Only appends, because Mismatch and SongChangesSince refer to states by their index.
void Server::Commit(State next) { history_.push_back(std::move(next)); }

// Leaves current alone, so the caller must have set it to an entry of the queue first.
void Server::StartCurrent(State& state, TimePoint now) {
  state.play = Play::Play;
  state.elapsedAtBegin = milliseconds(0);
  state.begin = now;
}

void Server::Next(TimePoint now) {
  State next = Begin(now);
  // With nothing playing or paused no state is added; Command turns the stopped case into an error
  // before it gets here.
  if (next.current < 0 || next.play == Play::Stop) return;
  if (next.current + 1 < static_cast<int>(next.queue.size())) {
    ++next.current;
    StartCurrent(next, now);
  } else {
    // Past the end of the queue MPD stops, and nothing is current any more.
    next.current = -1;
    // The queue itself stays, so a later play starts again from its first song.
    next.play = Play::Stop;
    next.elapsedAtBegin = milliseconds(0);
  }
  Commit(std::move(next));
}

void Server::Previous(TimePoint now) {
  State next = Begin(now);
  if (next.current < 0 || next.play == Play::Stop) return;
  // On the first song this restarts it: the state is new but the entry's id is not, so
  // SongChangesSince does not count it.
  if (next.current > 0) --next.current;
  StartCurrent(next, now);
  Commit(std::move(next));
}

void Server::Clear(TimePoint now) {
  State next = Begin(now);
  next.queue.clear();
  // Has to go together with the queue, since other methods index the queue with current whenever
  // it is not negative.
  next.current = -1;
  next.play = Play::Stop;
  next.elapsedAtBegin = milliseconds(0);
  ++next.queueVersion;
  Commit(std::move(next));
}

void Server::Add(int first, int count, TimePoint now) {
  State next = Begin(now);
  const int rows = static_cast<int>(Songs().size());
  // Wraps row numbers both ways: with ten rows, first 8 and count 3 add rows 8, 9 and 0, and first
  // -1 adds row 9. Ids keep counting up, so the same song queued twice has two ids.
  for (int i = 0; i < count; ++i) next.queue.push_back(Entry{nextId_++, ((first + i) % rows + rows) % rows});
  ++next.queueVersion;
  Commit(std::move(next));
}

void Server::PlayOn(TimePoint now) {
  State next = Begin(now);
  if (next.play == Play::Pause) {
    // Begin has set the begin to now, so the song goes on from where it was paused and the pause
    // itself is not counted.
    next.play = Play::Play;
  } else if (next.play == Play::Stop && !next.queue.empty()) {
    // Nothing is current after Clear or after running past the queue's end; a song that was
    // stopped is still current and starts over from 0.
    if (next.current < 0) next.current = 0;
    StartCurrent(next, now);
  } else {
    return;
  }
  Commit(std::move(next));
}

void Server::PauseOn(TimePoint now) {
  State next = Begin(now);
  if (next.play != Play::Play) return;
  next.play = Play::Pause;
  Commit(std::move(next));
}

void Server::Stop(TimePoint now) {
  State next = Begin(now);
  if (next.play == Play::Stop) return;
  // The stopped-on song stays current, its tags still sent, its elapsed time gone.
  next.play = Play::Stop;
  next.elapsedAtBegin = milliseconds(0);
  Commit(std::move(next));
}

void Server::SetVolume(VolumeForm form, int volume, TimePoint now) {
  State next = Begin(now);
  next.volumeForm = form;
  next.volume = std::clamp(volume, 0, 100);
  Commit(std::move(next));
}

// Not part of the history: a new password adds no state and has no effect on what Mismatch
// accepts.
void Server::SetPassword(std::string password, Permission withoutPassword) {
  password_ = std::move(password);
  withoutPassword_ = withoutPassword;
}

std::string Server::Greeting() const { return "OK MPD " + std::string(VersionText(version_)) + "\n"; }

std::string Server::Status(Permission permission, TimePoint now) const {
  if (!Allows(permission, Permission::Read)) return Refusal("status");
  const State& state = Now();
  std::string reply;
  switch (state.volumeForm) {
    case VolumeForm::Number: reply += "volume: " + std::to_string(state.volume) + "\n"; break;
    case VolumeForm::Missing: break;
    case VolumeForm::MinusOne: reply += "volume: -1\n"; break;
  }
  reply += "repeat: 0\nrandom: 0\nsingle: 0\nconsume: 0\npartition: default\n";
  reply += "playlist: " + std::to_string(state.queueVersion) + "\n";
  reply += "playlistlength: " + std::to_string(state.queue.size()) + "\n";
  reply += "mixrampdb: 0\nxfade: 2\n";
  reply += std::string("state: ") + StateWord(state.play) + "\n";
  if (state.current >= 0) {
    const Entry& entry = state.queue[state.current];
    reply += "song: " + std::to_string(state.current) + "\nsongid: " + std::to_string(entry.id) + "\n";
    // A stopped server still names its song, but sends no time, bitrate or audio format.
    if (state.play != Play::Stop) {
      const SongRow& song = Songs()[entry.song];
      const milliseconds elapsed = Elapsed(state, now);
      // At 1500 ms into a 30-second song this sends "2:30", while the next line says "1.500". A
      // stream sends 0 as its length here and has no duration line.
      reply += "time: " + std::to_string(RoundedSeconds(elapsed)) + ":" + std::to_string(song.length) + "\n";
      reply += "elapsed: " + Seconds3(elapsed) + "\n";
      reply += "bitrate: " + std::to_string(song.bitrate) + "\n";
      if (song.length > 0) reply += "duration: " + std::to_string(song.length) + ".000\n";
      reply += std::string("audio: ") + song.audio + "\n";
    }
    if (state.current + 1 < static_cast<int>(state.queue.size())) {
      reply += "nextsong: " + std::to_string(state.current + 1) +
               "\nnextsongid: " + std::to_string(state.queue[state.current + 1].id) + "\n";
    }
  }
  return reply + "OK\n";
}

std::string Server::CurrentSong(Permission permission) const {
  if (!Allows(permission, Permission::Read)) return Refusal("currentsong");
  const State& state = Now();
  // No current song is not an error: the reply is only the closing OK.
  if (state.current < 0) return "OK\n";
  const Entry& entry = state.queue[state.current];
  const SongRow& song = Songs()[entry.song];
  std::string reply = "file: " + song.file + "\nLast-Modified: 2024-05-01T10:00:00Z\n";
  reply += "Added: 2024-05-02T09:30:00Z\n";
  reply += std::string("Format: ") + song.audio + "\n";
  // Tags with an empty value are sent too, as a key with nothing after it.
  for (const Tag& tag : song.tags) reply += std::string(tag.key) + ": " + tag.value + "\n";
  if (song.length > 0) {
    reply += "Time: " + std::to_string(song.length) + "\nduration: " + std::to_string(song.length) + ".000\n";
  }
  reply += "Pos: " + std::to_string(state.current) + "\nId: " + std::to_string(entry.id) + "\n";
  return reply + "OK\n";
}

std::string Server::Command(std::string_view line, Permission permission, TimePoint now) {
  const std::string_view command = line.substr(0, std::min(line.find(' '), line.size()));
  // Checked before the command is looked at, so without the right even an unknown command gets the
  // refusal.
  if (!Allows(permission, Permission::All)) return Refusal(command);
  const bool stopped = Now().play == Play::Stop;
  if (line == "play") {
    PlayOn(now);
  } else if (line == "pause 0") {
    // PlayOn would also start a stopped server, so this lets it act only on a paused one;
    // otherwise the reply is OK and nothing changes.
    if (Now().play == Play::Pause) PlayOn(now);
  } else if (line == "pause 1") {
    PauseOn(now);
  } else if (line == "stop") {
    Stop(now);
  } else if (line == "next" || line == "previous") {
    if (stopped) return "ACK [55@0] {" + std::string(command) + "} Not playing\n";
    line == "next" ? Next(now) : Previous(now);
  } else {
    // The whole line is compared above, so a known command with other arguments, such as "play 3",
    // ends here as well.
    return "ACK [5@0] {} unknown command \"" + std::string(command) + "\"\n";
  }
  return "OK\n";
}

// Changes nothing itself: it returns the permission the connection has from now on, and the caller
// has to keep it.
Permission Server::Password(std::string_view password, Permission had, std::string* reply) const {
  // A server without a password refuses every one, and a wrong one changes nothing.
  if (password_.empty() || password != password_) {
    *reply = "ACK [3@0] {password} incorrect password\n";
    return had;
  }
  *reply = "OK\n";
  return Permission::All;
}

int Server::SongChangesSince(std::size_t first) const {
  int changes = 0;
  // Compares entry ids, not rows, so moving on to a second copy of the same song counts as a
  // change. Nothing current counts as 0, which needs every real id to differ from 0.
  const auto idOf = [](const State& state) { return state.current < 0 ? 0 : state.queue[state.current].id; };
  // State first is compared with the one before it, so the change that led into it counts; state 0
  // has none before it, hence the lower bound of 1.
  for (std::size_t i = std::max<std::size_t>(first, 1); i < history_.size(); ++i) {
    if (idOf(history_[i]) != idOf(history_[i - 1])) ++changes;
  }
  return changes;
}

Report Server::Expected(const State& state, std::int32_t position) const {
  Report report;
  report.playState = TrackerState(state.play);
  switch (state.volumeForm) {
    case VolumeForm::Number: report.volume = state.volume; break;
    case VolumeForm::Missing:
    case VolumeForm::MinusOne: report.volume = -1; break;
  }
  const auto text = [](const SongRow* song, const char* key, const char* missing) {
    bool found = false;
    const std::string_view value = song != nullptr ? FirstValue(*song, key, &found) : std::string_view();
    // A tag that is there but empty shows as empty text; only a missing one gets the default.
    // Streams differ, which is why their texts are set afterwards.
    return found ? CutUtf8(value, 255) : std::string(missing);
  };
  const SongRow* song = state.current >= 0 ? &Songs()[state.queue[state.current].song] : nullptr;
  report.fileName = song != nullptr ? CutUtf8(song->file, 255) : "";
  report.title = text(song, "Title", "Unknown track");
  report.artist = text(song, "Artist", "Unknown artist");
  report.genre = text(song, "Genre", "Unknown genre");
  report.album = text(song, "Album", "Unknown album");
  report.year = text(song, "Date", "Unknown year");
  if (song != nullptr && IsStreamLocation(song->file)) ExpectStationTexts(*song, report);
  bool found = false;
  report.trackNumber = song != nullptr ? LeadingNumber(FirstValue(*song, "Track", &found)) : 0;
  report.totalTime = song != nullptr ? song->length : 0;
  // When stopped, these three fields keep the values a new Report has, whatever position was
  // passed in.
  if (song != nullptr && state.play != Play::Stop) {
    report.bitrate = song->bitrate;
    report.sampleRate = LeadingNumber(song->audio);
    report.position = position;
  }
  return report;
}

// Returns an empty text when the report fits one state in force between from and to, with one of
// the versions; otherwise a description of the last state tried. With no versions given nothing
// can match.
std::string Server::Mismatch(const Report& seen, std::size_t firstState, TimePoint from, TimePoint to,
                             const std::vector<std::string>& versions) const {
  std::string last;
  for (std::size_t i = firstState; i < history_.size(); ++i) {
    const State& state = history_[i];
    const TimePoint begin = std::max(from, state.begin);
    // For a call from 0 to 10 s, a state begun at 4 s and replaced at 7 s is judged over 4 to 7 s;
    // the newest state lasts to the call's end.
    const TimePoint end = i + 1 < history_.size() ? std::min(to, history_[i + 1].begin) : to;
    // Equal ends are kept, since a state that held for a single moment may still be the one that
    // was reported.
    if (begin > end) continue;
    // Elapsed time only grows within one state, so the positions of [begin, end] are
    // the whole seconds between its two ends.
    const std::int32_t lowest = static_cast<std::int32_t>(RoundedSeconds(Elapsed(state, begin)));
    const std::int32_t highest = static_cast<std::int32_t>(RoundedSeconds(Elapsed(state, end)));
    // A position within the range stays as it is and so matches. With a range of 12 to 14, a
    // reported 20 becomes 14, so the comparison fails and the message shows the nearest allowed
    // value.
    const std::int32_t position = std::clamp(seen.position, lowest, highest);
    Report expected = Expected(state, position);
    for (const std::string& version : versions) {
      expected.playerVersion = version;
      if (Describe(expected) == Describe(seen)) return {};
    }
    last = "state " + std::to_string(i) + " (positions " + std::to_string(lowest) + " to " +
           std::to_string(highest) + ", version " + (versions.empty() ? "" : versions.back()) + "):\n" +
           Describe(expected);
  }
  return last.empty() ? "no state of the model falls in the call" : last;
}

}  // namespace model
