/*
 * Connects the tracker to the MPD connection by handing it a table of handlers. Init and deinit
 * start and close the connection, while check, status and info share one path: take the lock, poll
 * the server, then read what the poll stored. Commands go straight to SendCommand and bypass that
 * path.
 */
#include "tracker/player.h"

#include <mutex>

#include "host/services.h"
#include "mpd/commands.h"
#include "mpd/connection.h"
#include "mpd/poll.h"
#include "lirvo/records.h"

std::int32_t trackerPresent = 0;

namespace {

constexpr const char* kPlayerHomePage = "https://www.musicpd.org/";
constexpr const WideChar* kPlayerNotes =
    WIDE_TEXT("mpd is a nice music player for *nix which have not any gui, just daemon.\n"
              "uses very small amount of ram, cpu.");

// The shape of the status, check and info handlers: one hold of the lock from the test
// of the connection to the read of what the poll stored.
template <class ReadResult>
std::int32_t AnswerFromPoll(std::int32_t failure, ReadResult readResult) {
  std::lock_guard guard(connectionLock);
  // With no connection the call only starts one and answers 0 at once; a later call has to do the
  // polling.
  if (connection == nullptr) {
    StartConnect();
    return kNotConnected;
  }
  // Returning here keeps a failed poll from passing off older stored values as current: check then
  // answers 3, status and info -1.
  if (PollServer() != 0) return failure;
  return readResult();
}

}  // namespace

void RegisterPlayer() {
  if (trackerPresent == 0) return;
  // The braces zero the reserved bytes and any field not set below.
  PlayerRegistration registration{};
  registration.name = kPlayerName;
  registration.flags = kPlayerFlags;
  registration.init = &onPlayerInit;
  registration.deinit = &onPlayerDeinit;
  registration.check = &onPlayerCheck;
  registration.status = &onPlayerGetStatus;
  registration.getName = &onPlayerGetName;
  registration.info = &onPlayerGetInfo;
  registration.command = &SendCommand;
  registration.homePage = kPlayerHomePage;
  registration.notes = kPlayerNotes;
  CallHostService(kPlayerService, kRegisterPlayerOperation, reinterpret_cast<EventValue>(&registration));
}

std::int32_t onPlayerInit(std::uintptr_t, std::int32_t) {
  StartConnect();
  return kDone;
}

std::int32_t onPlayerDeinit(std::uintptr_t, std::int32_t) {
  CloseConnection();
  return kDone;
}

std::int32_t onPlayerCheck(std::uintptr_t, std::int32_t) {
  // A successful poll without a greeting still answers 0, just as a missing connection does.
  return AnswerFromPoll(kCheckFailed, []() REQUIRES(connectionLock) { return greetingSeen != 0 ? kConnected : kNotConnected; });
}

std::int32_t onPlayerGetStatus(std::uintptr_t, std::int32_t) {
  return AnswerFromPoll(kRequestFailed, []() REQUIRES(connectionLock) { return playState; });
}

std::int32_t onPlayerGetName(std::uintptr_t, std::int32_t) {
  StartConnectIfNone();
  return kDone;
}

std::int32_t onPlayerGetInfo(std::uintptr_t first, std::int32_t) {
  // The address is used only after a successful poll, so on failure this handler leaves the
  // tracker's record alone.
  return AnswerFromPoll(kRequestFailed, [first]() REQUIRES(connectionLock) {
    HandSnapshotTo(*reinterpret_cast<TrackInfo*>(first));
    return kInfoDelivered;
  });
}
