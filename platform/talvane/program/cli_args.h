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
#include "platform/talvane/program/cli_format.h"

namespace talvane::cli {

// Not a code the tracker sends: the space key's rule, which the tracker applies by the
// state its last tick saw (pause while playing, play/pause otherwise).
inline constexpr std::int32_t kToggle = -2;

// The playback commands: the name the command line and the live view's help give each,
// what it does in the help's words, the tracker's code (or kToggle), and the live view's
// keys for it (empty for none; a space is the space bar). The command line, the help, the
// live view's keys and its list of them walk it.
struct PlaybackCommand {
  const char* name;
  const char* does;
  std::int32_t code;
  const char* keys;
};
inline constexpr PlaybackCommand kPlaybackCommands[] = {
    {"toggle", "pauses a playing song, else plays or resumes", kToggle, " p"},
    {"previous", "goes to the previous song", CommandPrevious, "<"},
    {"next", "goes to the next song", CommandNext, ">n"},
    {"stop", "stops playing", CommandStop, "s"},
    {"pause", "pauses (sends pause 1)", CommandPause, ""},
    // The tracker's own play/pause: the player resumes only what its last poll found
    // paused, and asks anything else to play.
    {"playpause", "sends play, or pause 0 when paused: never pauses", CommandPlayPause, ""},
};

// The live view's keys that are no playback command.
inline constexpr char kQuitKey = 'q';
inline constexpr char kKeysKey = '?';

// Every code the tracker sends has exactly one command, and the one command that is none
// of them is the toggle; no key stands for two things.
constexpr bool OneCommandForEachCodeAndTheToggle() {
  std::size_t toggles = 0;
  for (const PlaybackCommand& command : kPlaybackCommands) toggles += command.code == kToggle ? 1 : 0;
  if (toggles != 1 || std::size(kPlaybackCommands) != std::size(kTrackerCommandCodes) + 1) return false;
  for (CommandCode code : kTrackerCommandCodes) {
    std::size_t found = 0;
    for (const PlaybackCommand& command : kPlaybackCommands) found += command.code == code ? 1 : 0;
    if (found != 1) return false;
  }
  return true;
}
static_assert(OneCommandForEachCodeAndTheToggle(), "one command for each code the tracker sends, and toggle");

constexpr bool EachKeyOnce() {
  for (const PlaybackCommand& command : kPlaybackCommands) {
    for (const char* key = command.keys; *key != '\0'; ++key) {
      if (*key == kQuitKey || *key == kKeysKey) return false;
      std::size_t uses = 0;
      for (const PlaybackCommand& other : kPlaybackCommands) {
        for (const char* each = other.keys; *each != '\0'; ++each) uses += *each == *key ? 1 : 0;
      }
      if (uses != 1) return false;
    }
  }
  return true;
}
static_assert(EachKeyOnce(), "each key of the live view means one thing");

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
  // A line (or JSON object) only when it differs from the one before, even on a terminal.
  bool changes = false;

  // now-playing and command: the line's form the user gave; the report's line without it.
  std::optional<LineFormat> format;

  // command: the tracker's command code, or kToggle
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
// The command's keys as the view and the help name them, "space" for the space bar;
// empty when it has none.
std::string KeyNames(const PlaybackCommand& command, const std::string& separator);
// The command names joined with separator, the last one with lastSeparator.
std::string CommandNames(const std::string& separator, const std::string& lastSeparator);

}  // namespace talvane::cli
