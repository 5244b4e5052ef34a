// The program's command line, parsed without touching the host: a bad command line is
// reported before any profile is opened or plug-in loaded.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lirvo/records.h"
#include "options/options_ids.h"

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

// How a flag of `options` gives its setting's value.
enum class FlagValue {
  Argument,
  // The first line of standard input: a command line is shown to every user of the
  // machine, so a setting that is never shown never comes as an argument.
  FirstLineOfInput,
};

// The flags of `options`, one for each setting of the plug-in, in the order the help
// lists them: the command line, the help and the checks of what is typed walk it.
struct OptionFlag {
  SettingId setting;
  const char* flag;
  const char* argument;  // what the help calls its argument; null for one from input
  FlagValue value;
};
inline constexpr OptionFlag kOptionFlags[] = {
    {SettingServer, "--server", "HOST[:PORT]", FlagValue::Argument},
    {SettingPort, "--port", "N", FlagValue::Argument},
    {SettingPassword, "--password-stdin", nullptr, FlagValue::FirstLineOfInput},
};

constexpr bool OneFlagForEverySetting() {
  if (std::size(kOptionFlags) != kSettingCount) return false;
  int fromInput = 0;
  for (const Setting& setting : kSettings) {
    int flags = 0;
    for (const OptionFlag& flag : kOptionFlags) {
      if (flag.setting != setting.id) continue;
      ++flags;
      if (setting.neverShown != (flag.value == FlagValue::FirstLineOfInput)) return false;
      if ((flag.argument == nullptr) != (flag.value == FlagValue::FirstLineOfInput)) return false;
    }
    if (flags != 1) return false;
  }
  for (const OptionFlag& flag : kOptionFlags) fromInput += flag.value == FlagValue::FirstLineOfInput ? 1 : 0;
  // Standard input has one first line.
  return fromInput <= 1;
}
static_assert(OneFlagForEverySetting(),
              "one flag of options for each setting, from standard input exactly when it is never shown");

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

  // options, by SettingId: the value each flag gave as typed (a port once known to be a
  // whole number, a server without the port it named, which is the port's), and whether
  // the value is to be read from standard input.
  std::array<std::optional<std::string>, kSettingCount> typed;
  std::array<bool, kSettingCount> fromInput{};
  // The server was given as PASSWORD@HOST: typed holds the password apart.
  bool passwordInServer = false;
};

// The server that MPD_HOST and MPD_PORT name, read as libmpdclient reads them, for one
// run of now-playing or command in place of the profile's. MPD_HOST gives the host and
// the password ("password@host"; none without an @) and, with no MPD_PORT, the port 6600;
// MPD_PORT alone gives only the port. A variable that is empty counts as unset.
struct EnvironmentServer {
  std::optional<std::string> host;
  std::optional<std::string> password;
  std::optional<std::string> port;
  bool withPassword = false;  // the password is not empty; still known once it is wiped
  // What set them, as messages name it: "MPD_HOST", "MPD_PORT" or "MPD_HOST and
  // MPD_PORT"; empty when neither did.
  std::string origin;

  bool Overrides() const { return !origin.empty(); }
  // What they give the run, for messages: "the server, port and password" or "the port".
  std::string WhatItGives() const;
};

// Reads the values of MPD_HOST and MPD_PORT (empty when unset). False, with one line
// saying why and never the password, when they cannot name a server: a host part that
// is empty or names a port of its own, a port that is no whole number from 0 to 65535.
bool ReadServerEnvironment(const std::string& mpdHost, const std::string& mpdPort, EnvironmentServer* out,
                           std::string* error);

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
