// The program's command line, parsed without touching the host: a bad command line is
// reported before any profile is opened or plug-in loaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvane::cli {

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

// Command names as the command line spells them, and their codes; 0 for an unknown name.
std::int32_t CommandCodeFor(const std::string& name);

}  // namespace talvane::cli
