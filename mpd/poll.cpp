#include "mpd/poll.h"

#include <cstring>
#include <string>

#include "host/services.h"
#include "mpd/connection.h"
#include "mpd/reply_parser.h"
#include "plugin/host_text.h"
#include "plugin/settings.h"

TrackInfo snapshot = {};
std::int32_t playState = PlayStateNone;
char versionKept[16] = {};
bool snapshotHandedOver = false;

namespace {

constexpr std::string_view kStatusLine = "status\n";
constexpr std::string_view kCurrentSongLine = "currentsong\n";

void Send(std::string_view line) {
  SendText(connection, line.data(), static_cast<int>(line.size()), 0);
}

// Receives the replies of one poll, each to its end, scanning each line once as it
// arrives. Every byte since the poll began stays in the buffer until the poll is over,
// so offsets into it stay valid.
class ReplyReader {
 public:
  // Receives until the reply that begins where the last one ended has ended itself.
  bool Take(bool greeting) {
    for (int receives = 0;; ++receives) {
      if (received_) {
        if (scanner_.ScanToReplyEnd(receiveState.data, Held(), greeting) != 0) return true;
      }
      if (receives == kMaxReceivesPerReply) return false;
      // Before this poll's first receive the buffer holds the last poll's bytes, which
      // that receive drops.
      const std::int32_t held = received_ ? receiveState.available : 0;
      if (ReceiveMore(receiveBuffer, &receiveState) == -1) return false;
      received_ = true;
      // No new byte within the time-out: the server is not answering.
      if (receiveState.available <= held || receiveState.data == nullptr) return false;
    }
  }

  // The greeting and keys of the text received; the text ends at its first NUL.
  const ParsedReplies& Finish() { return scanner_.Finish(receiveState.data, Held()); }

 private:
  static std::size_t Held() { return static_cast<std::size_t>(receiveState.available); }

  ReplyScanner scanner_;
  bool received_ = false;
};

// The password as one quoted argument. False when it must not be sent: too short, or
// holding a line break that no quoting can carry and that would end the line early.
bool BuildPasswordLine(const char* password, std::string& line) {
  if (password == nullptr) return false;
  const std::size_t length = std::strlen(password);
  if (length <= 2 || std::strpbrk(password, "\r\n") != nullptr) return false;
  line.reserve(length * 2 + 12);
  line = "password \"";
  for (const char* p = password; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') line += '\\';
    line += *p;
  }
  line += "\"\n";
  return true;
}

int FailPoll() {
  StartWorkerThread(&ReconnectThread, 0);
  // Whatever partial reply arrived is of no use to a later poll on this connection.
  receiveState.consumed = receiveState.available;
  return 1;
}

// Values are a few bytes long: overlapping moves of fixed size beat a library call set
// up for long copies. Reads and writes only the `length` bytes.
[[gnu::always_inline]] inline void CopyValue(char* to, const char* from, std::size_t length) {
  if (length >= 16) {
    for (std::size_t at = 0; at + 16 < length; at += 16) std::memcpy(to + at, from + at, 16);
    std::memcpy(to + length - 16, from + length - 16, 16);
  } else if (length >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + length - 8, from + length - 8, 8);
  } else if (length >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + length - 4, from + length - 4, 4);
  } else {
    for (std::size_t at = 0; at < length; ++at) to[at] = from[at];
  }
}

[[gnu::always_inline]] inline WideChar* ValueText(const ReplyValue& value) {
  char area[kMaxValueBytes + 1];
  CopyValue(area, value.data, value.length);
  area[value.length] = '\0';
  return NarrowToWide(area);
}

[[gnu::always_inline]] inline WideChar* TextOrDefault(const ReplyValue& value, const WideChar* fallback) {
  return value.found ? ValueText(value) : DuplicateText(fallback);
}

[[gnu::always_inline]] inline void StoreNumber(const ParsedReplies& replies, ReplyKey key, std::int32_t& field) {
  if (replies.Has(key)) field = replies.Number(key);
}

void StoreSnapshot(const ParsedReplies& replies) {
  const WideChar* previous[] = {snapshot.playerVersion, snapshot.fileName, snapshot.title, snapshot.artist,
                                snapshot.genre,         snapshot.album,    snapshot.year};
  const bool releasePrevious = !snapshotHandedOver;

  if (const ReplyValue greeting = replies.Greeting(); greeting.found) {
    greetingSeen = 1;
    const std::size_t kept = CutAtCharacterBoundary(greeting.data, greeting.length, sizeof versionKept - 1);
    std::memcpy(versionKept, greeting.data, kept);
    versionKept[kept] = '\0';
    snapshot.playerVersion = ValueText(greeting);
  } else {
    snapshot.playerVersion = NarrowToWide(versionKept);
  }

  snapshot.fileName = TextOrDefault(replies.Key(KeyFile), WIDE_TEXT(""));
  StoreNumber(replies, KeyTotalTime, snapshot.totalTime);
  StoreNumber(replies, KeyPosition, snapshot.position);
  snapshot.title = TextOrDefault(replies.Key(KeyTitle), WIDE_TEXT("Unknown track"));
  snapshot.artist = TextOrDefault(replies.Key(KeyArtist), WIDE_TEXT("Unknown artist"));
  snapshot.genre = TextOrDefault(replies.Key(KeyGenre), WIDE_TEXT("Unknown genre"));
  snapshot.album = TextOrDefault(replies.Key(KeyAlbum), WIDE_TEXT("Unknown album"));
  snapshot.year = TextOrDefault(replies.Key(KeyDate), WIDE_TEXT("Unknown year"));
  StoreNumber(replies, KeyVolume, snapshot.volume);
  StoreNumber(replies, KeyAudio, snapshot.sampleRate);
  StoreNumber(replies, KeyBitrate, snapshot.bitrate);
  StoreNumber(replies, KeyTrack, snapshot.trackNumber);
  playState = NextPlayState(replies, playState);

  snapshotHandedOver = false;
  if (releasePrevious) {
    for (const WideChar* text : previous) {
      if (text != nullptr) FreeHostMemory(const_cast<WideChar*>(text));
    }
  }
}

}  // namespace

int PollServer() {
  receiveState.timeout = kReceiveTimeoutSeconds;
  ReplyReader reader;

  const bool greetingStep = greetingSeen == 0;
  HostText<char> password;
  if (greetingStep) {
    password.reset(serverPassword != nullptr ? WideToNarrow(serverPassword) : nullptr);
    if (!reader.Take(/*greeting=*/true)) return FailPoll();
  }
  // Replies come in the order of the requests, so those of the commands sent since the
  // last poll stand before the password's.
  for (; pendingReplies > 0; --pendingReplies) {
    if (!reader.Take(false)) return FailPoll();
  }
  std::string line;
  if (greetingStep && BuildPasswordLine(password.get(), line)) {
    Send(line);
    if (!reader.Take(false)) return FailPoll();
  }

  Send(kStatusLine);
  if (!reader.Take(false)) return FailPoll();
  Send(kCurrentSongLine);
  if (!reader.Take(false)) return FailPoll();

  receiveState.consumed = receiveState.available;
  StoreSnapshot(reader.Finish());
  return 0;
}

void ReleaseSnapshotTexts() {
  const WideChar** texts[] = {&snapshot.playerVersion, &snapshot.fileName, &snapshot.title, &snapshot.artist,
                              &snapshot.genre,         &snapshot.album,    &snapshot.year};
  for (const WideChar** text : texts) {
    if (!snapshotHandedOver && *text != nullptr) FreeHostMemory(const_cast<WideChar*>(*text));
    *text = nullptr;
  }
  snapshotHandedOver = false;
}
