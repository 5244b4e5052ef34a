#include "mpd/commands.h"

#include <mutex>
#include <string_view>

#include "host/services.h"
#include "mpd/connection.h"
#include "mpd/poll.h"

std::int32_t SendCommand(std::uintptr_t, std::int32_t code) {
  if (code < CommandPrevious || code > CommandNext) return 0;

  std::lock_guard guard(connectionLock);
  std::string_view line;
  switch (code) {
    case CommandPrevious: line = "previous\n"; break;
    // Resume only what is paused; anything else is asked to play.
    case CommandPlayPause: line = playState == PlayStatePaused ? "pause 0\n" : "play\n"; break;
    case CommandPause: line = "pause 1\n"; break;
    case CommandStop: line = "stop\n"; break;
    case CommandNext: line = "next\n"; break;
  }
  if (connection == nullptr) return 0;
  SendText(connection, line.data(), static_cast<int>(line.size()), 0);
  // The reply is left for the next poll, which must take it before its own.
  ++pendingReplies;
  return 0;
}
