#include "mpd/commands.h"

#include <mutex>
#include <string_view>

#include "host/services.h"
#include "mpd/connection.h"
#include "mpd/poll.h"

namespace {

// The MPD command line for each code the tracker sends. A command is one row; a code
// left without a row, or a row without a line, fails the build.
struct CommandLine {
  CommandCode code;
  std::string_view line;
  // The line instead while the last poll found the server paused; empty for none.
  std::string_view lineWhenPaused;
};

constexpr CommandLine kCommandLines[] = {
    {CommandPrevious, "previous\n", {}},
    // Resume only what is paused; anything else is asked to play.
    {CommandPlayPause, "play\n", "pause 0\n"},
    {CommandPause, "pause 1\n", {}},
    {CommandStop, "stop\n", {}},
    {CommandNext, "next\n", {}},
};
static_assert(CoversTrackerCommands(kCommandLines), "one line for each code the tracker sends");

// A line with no line feed would leave the server waiting, and the reply counted for it
// would hold up the next poll for its whole time: every line is one whole request.
constexpr bool IsRequestLine(std::string_view line) {
  return line.size() >= 2 && line.back() == '\n' && line.find('\n') == line.size() - 1 && line[0] >= 'a' &&
         line[0] <= 'z';
}
constexpr bool AllRequestLines() {
  for (const CommandLine& row : kCommandLines) {
    if (!IsRequestLine(row.line) || (!row.lineWhenPaused.empty() && !IsRequestLine(row.lineWhenPaused))) return false;
  }
  return true;
}
static_assert(AllRequestLines(), "every command line is one request ending in a line feed");

const CommandLine* RowFor(std::int32_t code) {
  for (const CommandLine& row : kCommandLines) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

std::int32_t SendCommand(std::uintptr_t, std::int32_t code) {
  const CommandLine* row = RowFor(code);
  if (row == nullptr) return kDone;

  std::lock_guard guard(connectionLock);
  const std::string_view line =
      !row->lineWhenPaused.empty() && playState == PlayStatePaused ? row->lineWhenPaused : row->line;
  if (connection == nullptr) return kDone;
  SendText(connection, line.data(), static_cast<int>(line.size()), 0);
  // The reply is left for the next poll, which must take it before its own.
  ++pendingReplies;
  return kDone;
}
