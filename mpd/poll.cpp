#include "mpd/poll.h"

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "host/host_text.h"
#include "host/services.h"
#include "mpd/connection.h"
#include "mpd/poll_clock.h"
#include "mpd/reply_parser.h"
#include "mpd/server_settings.h"
#include "mpd/stream_tags.h"

namespace {
PollClock::time_point ReadSteadyClock() { return PollClock::now(); }
}  // namespace

PollClockReader pollClock = &ReadSteadyClock;
TrackInfo snapshot = {};
std::int32_t playState = PlayStateNone;
char versionKept[16] = {};

namespace {

// Whether the texts in snapshot were handed to the tracker, which then owns them.
bool snapshotHandedOver GUARDED_BY(connectionLock) = false;

constexpr std::string_view kStatusLine = "status\n";
constexpr std::string_view kCurrentSongLine = "currentsong\n";

void Send(std::string_view line) REQUIRES(connectionLock) {
  SendText(connection, line.data(), static_cast<int>(line.size()), 0);
}

// A receive that comes back this much later than the wait it asked for, or a clock that
// moved this far between two receives with no wait between them, was the program's own
// pause (a stopped process, a suspended machine), not the server's slowness.
constexpr std::chrono::seconds kPauseTell{1};

// Receives the replies of one poll on a receive buffer, each to its end, within one
// deadline for the whole exchange. Every byte since the poll began stays in the buffer
// until the poll is over, so offsets into it stay valid.
class ReplyReader {
 public:
  ReplyReader(ReceiveBufferHandle buffer, ReceiveState& state) : buffer_(buffer), state_(state) {}

  // Receives until the reply that begins where the last one ended has ended itself.
  // False when a receive fails or brings nothing, when the poll's time is up, when the
  // first line of a greeting is no MPD greeting, or when a NUL byte came: no server of
  // this line protocol sends one, and a value cut short at it would be a wrong value.
  // The bytes of a slow server may come in any number of pieces.
  bool Take(bool greeting) {
    while (true) {
      if (received_) {
        if (greeting && !MayBeGreeting(state_.data, Held())) return false;
        if (const std::size_t end = scanner_.ScanToReplyEnd(state_.data, Held(), greeting); end != 0) {
          replyBegin_ = replyEnd_;
          replyEnd_ = end;
          if (greeting) greetingEnd_ = end;
          return true;
        }
      }
      if (!SetWaitFromDeadline()) return false;
      // Before this poll's first receive the buffer holds the last poll's bytes, which
      // that receive drops.
      const std::size_t held = received_ ? Held() : 0;
      if (ReceiveMore(buffer_, &state_) == -1) return false;
      received_ = true;
      NoteReceiveReturned();
      // A receive that brought nothing waited all the whole seconds that were left, or
      // was the last look that waits for nothing.
      if (state_.data == nullptr || Held() <= held) return false;
      if (std::memchr(state_.data + held, '\0', Held() - held) != nullptr) return false;
    }
  }

  // Whether the connection holds nothing beyond the replies taken so far. Bytes that came
  // after the last poll's last receive would otherwise stand in front of this poll's first
  // reply and be read as part of it, so a poll that has not received yet looks for them,
  // without waiting. False also when that look fails.
  bool NothingUnasked() {
    if (!received_) {
      state_.timeout = 0;
      if (ReceiveMore(buffer_, &state_) == -1) return false;
      received_ = true;
    }
    return Held() <= replyEnd_;
  }
  // Whether the last reply taken is an error line instead of the reply asked for.
  bool Refused() const { return scanner_.Refused(); }
  // Where the last reply taken begins.
  std::size_t ReplyBegin() const { return replyBegin_; }
  // Whether bytes came after the end of the last reply taken: when every reply asked for
  // has been taken, those are lines that nobody asked for.
  bool MoreThanTaken() const { return Held() > replyEnd_; }

  // The keys of the status reply that begins at `statusBegin` and of the current-song
  // reply that was taken last.
  ParsedReplies Parse(std::size_t statusBegin) const {
    return ParseStatusAndSong(state_.data, statusBegin, replyBegin_, replyEnd_);
  }
  // The server's greeting, when a greeting was taken.
  ReplyValue Greeting() const { return ParseReplies(state_.data, greetingEnd_).Greeting(); }
  // Counts every byte received as used, so that the next receive drops them.
  void ConsumeAll() { state_.consumed = state_.available; }

 private:
  std::size_t Held() const { return static_cast<std::size_t>(state_.available); }

  // The whole exchange ends within kPollTimeout of the first wait, not counting the
  // program's own pauses. The host waits in whole seconds, so each receive waits the
  // whole seconds left, rounded down. With less than one left, one last receive takes
  // what has arrived without waiting, so that bytes that came are never given up on.
  bool SetWaitFromDeadline() {
    const PollClock::time_point now = pollClock();
    if (!deadlineSet_) {
      deadline_ = now + kPollTimeout;
      deadlineSet_ = true;
    } else if (now - lastReturn_ > kPauseTell) {
      deadline_ += now - lastReturn_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline_ - now).count();
    if (left < 1 && lastLookTaken_) return false;
    lastLookTaken_ = left < 1;
    // Never more than kPollTimeout, since the deadline is that far from the first wait
    // once the pauses are set aside.
    state_.timeout = left < 1 ? 0 : static_cast<std::int32_t>(left);
    waitBegan_ = now;
    return true;
  }

  // A receive that came back far past its wait spent the program's pause, of which the
  // poll cannot tell how much fell before the bytes came: none of it counts.
  void NoteReceiveReturned() {
    lastReturn_ = pollClock();
    const PollClock::duration took = lastReturn_ - waitBegan_;
    if (took > std::chrono::seconds(state_.timeout) + kPauseTell) deadline_ += took;
  }

  ReceiveBufferHandle buffer_;
  ReceiveState& state_;
  ReplyScanner scanner_;
  bool received_ = false;
  bool deadlineSet_ = false;
  bool lastLookTaken_ = false;
  PollClock::time_point deadline_{};
  PollClock::time_point waitBegan_{};
  PollClock::time_point lastReturn_{};
  std::size_t replyBegin_ = 0;
  std::size_t replyEnd_ = 0;
  std::size_t greetingEnd_ = 0;
};

// The password as one quoted argument. False when it must not be sent: too short, or
// holding a line break that no quoting can carry and that would end the line early.
bool BuildPasswordLine(const char* password, std::string& line) {
  if (password == nullptr) return false;
  const std::size_t length = std::strlen(password);
  if (length <= 2 || std::strpbrk(password, "\r\n") != nullptr) return false;
  line = "password \"";
  for (const char* p = password; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') line += '\\';
    line += *p;
  }
  line += "\"\n";
  return true;
}

int FailPoll() REQUIRES(connectionLock) {
  if (!StartReconnect()) {
    // With no reconnect on its way, nothing else would ever replace this connection:
    // closing it now lets the next call start an attempt of its own.
    CloseInstalledConnection();
    return 1;
  }
  // Whatever partial reply arrived is of no use to a later poll on this connection.
  receiveState.consumed = receiveState.available;
  return 1;
}

WideChar* ValueText(const ReplyValue& value) {
  char area[kMaxValueBytes + 1];
  std::memcpy(area, value.data, value.length);
  area[value.length] = '\0';
  return NarrowToWide(area);
}

WideChar* TextOrDefault(const ReplyValue& value, const WideChar* fallback) {
  return value.found ? ValueText(value) : DuplicateText(fallback);
}

// The protocol version alone: a server may say more after it, which is no part of it.
ReplyValue VersionOf(const ReplyValue& greeting) {
  const void* blank = std::memchr(greeting.data, ' ', greeting.length);
  const std::size_t length =
      blank != nullptr ? static_cast<std::size_t>(static_cast<const char*>(blank) - greeting.data) : greeting.length;
  return {greeting.data, length, true};
}

void StoreSnapshot(const ReplyValue& greeting, const ParsedReplies& replies) REQUIRES(connectionLock) {
  // The texts being replaced, to release once the new ones are in place.
  std::array<const WideChar*, std::size(kTrackTextFields)> previous;
  for (std::size_t i = 0; i < previous.size(); ++i) previous[i] = snapshot.*kTrackTextFields[i].member;
  const bool releasePrevious = !snapshotHandedOver;

  if (greeting.found) {
    greetingSeen = 1;
    const ReplyValue version = VersionOf(greeting);
    const std::size_t kept = CutAtCharacterBoundary(version.data, version.length, sizeof versionKept - 1);
    std::memcpy(versionKept, version.data, kept);
    versionKept[kept] = '\0';
    snapshot.playerVersion = ValueText(version);
  } else {
    snapshot.playerVersion = NarrowToWide(versionKept);
  }

  std::array<ReplyValue, kReplyKeyCount> values;
  for (const ReplyKeyRow& row : kReplyKeys) values[row.key] = replies.Key(row.key);
  const ShownTexts shown =
      ShowSongTexts({values[KeyFile], values[KeyArtist], values[KeyTitle], values[KeyAlbum], values[KeyStation]});
  values[KeyArtist] = shown.artist;
  values[KeyTitle] = shown.title;
  values[KeyAlbum] = shown.album;
  // A number the replies do not hold is no longer true of what plays: the server leaves
  // out the elapsed time and rates when stopped, and the track of a song without one.
  for (const ReplyKeyRow& row : kReplyKeys) {
    const ReplyValue& value = values[row.key];
    if (row.text != nullptr) snapshot.*row.text = TextOrDefault(value, row.missingText);
    if (row.number != nullptr) snapshot.*row.number = value.found ? ParseNumber(value) : row.missingNumber;
  }
  playState = NextPlayState(replies, playState);

  snapshotHandedOver = false;
  if (releasePrevious) {
    for (const WideChar* text : previous) {
      if (text != nullptr) FreeHostMemory(const_cast<WideChar*>(text));
    }
  }
}

// Whether the status reply and the current-song reply speak of the same song. A playing
// or paused status that names no song (a server that does not say, as some do while
// paused) is taken at its word, and so is a song without an id. But a status that names
// a song beside a current-song reply that names none met a queue that was emptied in
// between; and a stopped status that names none, beside a song with an id, met a queue
// that was filled in between: stopped on a song, a server names it.
bool SameSong(const ParsedReplies& replies) {
  const ReplyValue status = replies.Key(KeySongId);
  const ReplyValue song = replies.Key(KeyId);
  if (!status.found) return !song.found || NextPlayState(replies, PlayStateNone) != PlayStateStopped;
  if (!song.found) return replies.Has(KeyFile);
  return std::string_view(status.data, status.length) == std::string_view(song.data, song.length);
}

}  // namespace

int PollServer() {
  // The reconnect that the failed poll started will replace this connection; until then
  // it answers as that poll did, without a word on the wire.
  if (awaitingReconnect) return 1;
  ReplyReader reader(receiveBuffer, receiveState);

  const bool greetingStep = greetingSeen == 0;
  HostText<char> password;
  if (greetingStep) {
    password.reset(serverPassword != nullptr ? WideToNarrow(serverPassword) : nullptr);
    if (!reader.Take(/*greeting=*/true)) return FailPoll();
  }
  // Replies come in the order of the requests, so those of the commands sent since the
  // last poll stand before the password's. A refused command or password is no reason
  // to fail: what the server plays is asked next.
  for (; pendingReplies > 0; --pendingReplies) {
    if (!reader.Take(false)) return FailPoll();
  }
  // Nothing else is owed before this poll's own requests: what the connection holds
  // beyond those replies was never asked for, and the server is out of step.
  if (!reader.NothingUnasked()) return FailPoll();
  std::string line;
  if (greetingStep && BuildPasswordLine(password.get(), line)) {
    Send(line);
    if (!reader.Take(false) || !reader.NothingUnasked()) return FailPoll();
  }

  // The song may change between the two requests. Both replies name their song, so a
  // pair that disagrees is asked again rather than reported as one song.
  for (int attempt = 1;; ++attempt) {
    Send(kStatusLine);
    if (!reader.Take(false) || reader.Refused()) return FailPoll();
    const std::size_t statusBegin = reader.ReplyBegin();
    // Bytes behind the status reply were never asked for either, and would be taken for
    // the current song's reply.
    if (!reader.NothingUnasked()) return FailPoll();
    Send(kCurrentSongLine);
    if (!reader.Take(false) || reader.Refused()) return FailPoll();
    // Nothing is owed after the current song; lines after it were never asked for.
    if (reader.MoreThanTaken()) return FailPoll();

    const ParsedReplies replies = reader.Parse(statusBegin);
    // Every status reply names the state. One without it is the reply to something else,
    // and so is every reply after it: the server and the poll are out of step. (Looked
    // at once both replies are in, since a view into the buffer lasts only until the
    // next receive, and that costs no more than a current-song request on a connection
    // that is given up anyway.)
    if (!replies.Has(KeyState)) return FailPoll();
    if (SameSong(replies)) {
      reader.ConsumeAll();
      StoreSnapshot(reader.Greeting(), replies);
      return 0;
    }
    if (attempt == kMaxSongAttempts) return FailPoll();
  }
}

void HandSnapshotTo(TrackInfo& info) {
  for (const TrackTextField& field : kTrackTextFields) info.*field.member = snapshot.*field.member;
  for (const TrackNumberField& field : kTrackNumberFields) info.*field.member = snapshot.*field.member;
  // The snapshot still points at the texts, but the next poll will not release them.
  snapshotHandedOver = true;
}

void ReleaseSnapshotTexts() {
  for (const TrackTextField& field : kTrackTextFields) {
    const WideChar*& text = snapshot.*field.member;
    if (!snapshotHandedOver && text != nullptr) FreeHostMemory(const_cast<WideChar*>(text));
    text = nullptr;
  }
  snapshotHandedOver = false;
}
