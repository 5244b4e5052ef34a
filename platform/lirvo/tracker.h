// The stand-in now-playing tracker: a built-in module of the host program. Players
// register through the service "Lirvo/Player"; the tracker then drives their handlers
// as the real tracker would and hands the program plain UTF-8 values.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/types.h"
#include "lirvo/records.h"
#include "platform/lirvo/wire_notes.h"
#include "platform/talvane/runtime.h"

namespace lirvo {

// Why a handler answered that the player's poll failed (check 3, status or info -1), as
// the host saw it on the wire: the handlers answer only codes, the host's network layer
// saw the sockets.
enum class FailureKind {
  None,
  NotMpd,            // the peer's first line was no MPD greeting (words: that line)
  NulByte,           // a reply held a NUL byte, which no server of the protocol sends
  OutOfStep,         // a reply did not answer its request (words: how)
  TooLarge,          // a reply outgrew the receive buffer
  Cut,               // the connection closed or broke
  NoAnswer,          // a receive's wait ran out with no byte
  Refused,           // the server refused what the poll asked (words: its error line)
  Unfinished,        // a reply had not ended when the poll gave up
  SongKeptChanging,  // nothing failed on the wire: the song changed under every ask
  StateKeptChanging,  // every handler answered, but no two answers agreed on one moment
  Unexplained,       // no byte on the wire, and no earlier failure that it repeats
};

struct Failure {
  FailureKind kind = FailureKind::None;
  std::string words;  // the server's own, where it gave some

  bool failed() const { return kind != FailureKind::None; }
};

// Whether the same failure comes again when asked again at once: the server refused what
// the poll asked (a wrong or missing password, no permission), which only a change of the
// settings or of the server's own mends. Anything else may be gone at the next poll.
bool Lasting(const Failure& failure);

// What one tick learnt from the player. The texts are empty and the numbers 0 unless
// the info handler delivered a record in this very tick.
struct NowPlaying {
  bool connected = false;       // the check handler answered 1
  std::int32_t checkResult = 0;
  std::int32_t state = 0;       // the status handler's answer
  bool trackKnown = false;      // the info handler delivered the fields below
  Failure failure;
  // The tick ended before its calls were all made: no call starts once calls are stopped.
  bool cutShort = false;
  // The server's error lines seen during the tick, also those that failed nothing (the
  // reply to a refused playback command comes in the poll after it).
  std::vector<std::string> errorLines;
  // When the check found no connection: how the last attempt to connect that ended went
  // (ended 0 when none has).
  talvane::ConnectOutcome lastAttempt;
  // The record's fields as the info handler delivered them, walked by the tables of the
  // tracker's records: the texts as UTF-8, in the order of kTrackTextFields, and the
  // numbers in a copy of the record whose text pointers are null.
  std::array<std::string, std::size(kTrackTextFields)> texts;
  TrackInfo numbers{};

  // The text of one field, e.g. Text(&TrackInfo::title).
  const std::string& Text(const WideChar* TrackInfo::*field) const { return texts[TextIndex(field)]; }
  std::string& Text(const WideChar* TrackInfo::*field) { return texts[TextIndex(field)]; }
  // Where a text field stands in kTrackTextFields; every field a player fills is there.
  static std::size_t TextIndex(const WideChar* TrackInfo::*field);

  // Back to no record: what a tick shows of a call that failed or was not made.
  void ForgetTrack() {
    trackKnown = false;
    for (std::string& text : texts) text.clear();
    numbers = TrackInfo{};
  }

  // A whole report: connected, no handler failed, and the info handler delivered a record.
  bool Reported() const { return connected && !failure.failed() && trackKnown; }
};

// Whether a server's error line refuses the password. A server with no password refuses
// every password it is sent, so such a line is the cause only of the refusals after it.
bool RefusesPassword(const std::string& errorLine);

// The cause of a failed handler call, from what the wire showed during it alone. A call
// that put no byte on the wire repeats lastNamed: a player whose poll failed answers so
// until its reconnect has replaced the connection.
Failure FailureFrom(const WireSeen& seen, const Failure& lastNamed);

// "none", "playing", "paused", "stopped", and "unknown" for anything else.
const char* StateName(std::int32_t state);

// How many times in all a tick asks for the info and the status again when they do not
// describe one moment, before it gives up.
inline constexpr int kMaxTickAsks = 3;

// Whether a state and a record the info handler delivered can be true of one moment: a
// playing or paused player has a song, a stopped one plays nothing at any rate.
bool OneMoment(std::int32_t state, const NowPlaying& track);

// One tracker per process; the service entry needs a plain function, so the instance
// that provided the service is the one that receives registrations.
class Tracker {
 public:
  Tracker();
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Offers "Lirvo/Player". Must happen before the host raises ModulesLoaded, because
  // players test for the service only then.
  void Provide();

  bool HasPlayer() const;
  // The registered player's name, or empty.
  std::string PlayerName() const;

  // Calls the player's init handler, once; later calls do nothing.
  void Start();
  // The check handler's raw answer (0 when nothing is registered); when it answers that
  // the poll failed, why goes to *failure too.
  std::int32_t Check(Failure* failure = nullptr);
  // check, then, when it answered 1 (connected), status and info, in that order, as on
  // every tick of the real tracker. A player that is not connected is asked nothing
  // more: each handler would start a connection attempt of its own. Each handler polls
  // the server anew, so the status is asked again after the info: what a tick shows is
  // true of one moment (never playing with no song, never stopped with a song's rates),
  // or the tick fails with StateKeptChanging after kMaxTickAsks asks.
  NowPlaying Tick();
  // A tick whose check has just been made, with that answer: status and info only. For
  // a tick right after a wait for the connection, whose last check it would repeat.
  NowPlaying TickAfterCheck(std::int32_t checkResult);
  // Why the last handler that answered a failed poll failed, since the last call;
  // kind None when none did.
  Failure TakeFailure();
  // From `when` on no handler call starts (a call in progress goes on): Check and the
  // ticks answer as if nothing were connected, Command sends nothing. For a run whose
  // time is up, or a view that quits.
  void StopCallsAt(std::chrono::steady_clock::time_point when);
  // Passes a playback command code to the player's command handler.
  std::int32_t Command(std::int32_t code);
  // The space key: pause while the last tick saw the player playing, else play/pause.
  // The player maps play/pause to "play" unless the server is paused (the real tracker
  // relies on that), so play/pause alone would never pause a playing song.
  std::int32_t PlayOrPause();
  // Calls the deinit handler if init was called and forgets the player: after this no
  // handler is called again, so the player's library may be unloaded.
  void Stop();
  // What a tracker does with a player whose settings changed while its connection still
  // works: deinit (which closes that connection), then init (which opens one with the
  // settings as they are now). Nothing when the player was not started. Not during a tick.
  void Restart();

  // The service entry: operation 1 registers the PlayerRegistration at `second`,
  // copied during the call. Answers 1 when taken, 0 otherwise.
  static std::intptr_t Service(EventValue operation, EventValue record);

 private:
  bool Register(const PlayerRegistration& record);
  std::optional<PlayerRegistration> Registration() const;
  bool CallsStopped() const;
  // Calls handler; the server's error lines it met go to now->errorLines, and when its
  // answer is `failed`, why to now->failure (and for TakeFailure).
  std::int32_t Ask(PlayerHandler handler, std::uintptr_t first, std::int32_t failed, NowPlaying* now);
  void FetchTrack(PlayerHandler info, NowPlaying* out);

  mutable std::mutex lock_;  // guards the registration, started_, the failures and lastState_
  std::optional<PlayerRegistration> registration_;
  std::string playerName_;
  bool started_ = false;
  Failure lastFailure_;   // for TakeFailure
  Failure lastNamed_;     // what a failure with no byte on the wire repeats
  std::int32_t lastState_ = 0;  // the status handler's answer in the last tick
  // steady_clock ticks from which no call starts; the largest value while calls go on.
  std::atomic<std::chrono::steady_clock::rep> callsStopAt_{std::numeric_limits<std::chrono::steady_clock::rep>::max()};

  // Serialises ticks: the record is the tracker's own, the player writes its fields
  // during the info call and the tracker keeps the rest.
  std::mutex trackLock_;
  TrackInfo track_{};
};

}  // namespace lirvo
