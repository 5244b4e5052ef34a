// The program's command line, parsed without touching the host: a bad command line is
// reported before any profile is opened or plug-in loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lirvo/records.h"

namespace talvane::cli {

// The playback commands: the name the command line and the live view's help give each,
// the tracker's code, and the live view's key for it (0 for none: the space key plays or
// pauses by the state, and pause alone has no key).
struct PlaybackCommand {
  const char* name;
  CommandCode code;
  char key;
};
inline constexpr PlaybackCommand kPlaybackCommands[] = {
    {"previous", CommandPrevious, 'p'}, {"playpause", CommandPlayPause, 0}, {"pause", CommandPause, 0},
    {"stop", CommandStop, 's'},         {"next", CommandNext, 'n'},
};
static_assert(CoversTrackerCommands(kPlaybackCommands), "one command for each code the tracker sends");

enum class Action { Help, Version, NowPlaying, Command, Options };

struct Invocation {
  Action action = Action::Help;
  std::optional<std::string> profile;  // --profile DIR
  std::optional<std::string> plugins;  // --plugins DIR

  // now-playing
  bool once = false;
  bool json = false;
  double intervalSeconds = 1.0;
  double waitSeconds = 5.0;

  // command: the tracker's command code
  std::int32_t commandCode = 0;
  std::string commandName;

  // options
  std::optional<std::string> server;
  std::optional<std::string> port;  // as typed, once known to be a whole number
  bool passwordFromStdin = false;
};

struct ParseResult {
  std::optional<Invocation> invocation;
  std::string error;  // one line, set when invocation is empty
};

// args excludes the program name.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// The usage text printed by --help.
std::string UsageText();

// The command of that name, or of that live-view key; null when there is none.
const PlaybackCommand* CommandNamed(const std::string& name);
const PlaybackCommand* CommandForKey(int key);
// The command names joined with separator, the last one with lastSeparator.
std::string CommandNames(const std::string& separator, const std::string& lastSeparator);

}  // namespace talvane::cli
