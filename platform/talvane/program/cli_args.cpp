/*
 * Turns a command line into an Invocation or an error message, and reads a server out of the
 * values of MPD_HOST and MPD_PORT. ParseCommandLine looks for a help flag first, takes the flags
 * that stand before the subcommand, then hands the same Cursor to ParseNowPlaying, ParseCommand or
 * ParseOptions for the rest. A helper that returns false ends the parse, and its message travels
 * up through the one error string. Servers and ports from the flags and from the environment pass
 * through the same SplitServer and CheckPort. The tables kPlaybackCommands and kOptionFlags serve
 * both the parsing and the usage text, so an entry changed there changes both.
 */
#include "platform/talvane/program/cli_args.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/talvane/program/cli_report.h"
#include "platform/talvane/program/host_password.h"
#include "platform/talvane/runtime.h"

namespace talvane::cli {
namespace {

// The longest pause the live view accepts between ticks, and the longest wait for a
// connection: beyond an hour a value is far more likely a typo than a wish.
constexpr double kMaxSeconds = 3600.0;

// A position in the arguments that only moves forward. It refers to the caller's vector without
// copying it, so the vector must outlive the cursor and stay unchanged.
struct Cursor {
  const std::vector<std::string>& args;
  std::size_t next = 0;

  bool AtEnd() const { return next >= args.size(); }
  // Requires that AtEnd() is false, since the index is not checked.
  const std::string& Peek() const { return args[next]; }
};

// Splits "--name=value" so that both spellings of a valued flag work.
struct Flag {
  // Keeps its leading dashes, because it is compared with whole spellings such as "--format" and
  // quoted in messages.
  std::string name;
  // Empty optional and empty string differ: "--server=" carries an empty value, while "--server"
  // carries none and takes the next argument.
  std::optional<std::string> inlineValue;
};

// Cuts at the first '=' only, so "--format=a=b" gives the name "--format" and the value "a=b". An
// argument that does not begin with "--" comes back whole, '=' included.
Flag SplitFlag(const std::string& arg) {
  const std::size_t equals = arg.find('=');
  if (arg.rfind("--", 0) != 0 || equals == std::string::npos) return {arg, std::nullopt};
  return {arg.substr(0, equals), arg.substr(equals + 1)};
}

// The value of a flag that takes one: inline, else the next argument.
bool TakeValue(Cursor& cursor, const Flag& flag, std::string* value, std::string* error) {
  // An inline value wins even when it is empty, and the cursor then stays where it is.
  if (flag.inlineValue) {
    *value = *flag.inlineValue;
    return true;
  }
  // The next argument is taken whatever it looks like: in "--format --json" the template is
  // "--json", and no JSON flag is seen.
  if (cursor.AtEnd()) {
    *error = flag.name + " needs a value";
    return false;
  }
  *value = cursor.args[cursor.next++];
  return true;
}

// The counterpart of TakeValue for flags that are switches. "--once=" is refused too, since an
// empty inline value is still a value.
bool RefuseValue(const Flag& flag, std::string* error) {
  if (!flag.inlineValue) return true;
  *error = flag.name + " takes no value";
  return false;
}

// Accepts a number from low to kMaxSeconds, with low itself allowed only when lowAllowed is set.
// The message spells the lower bound as 0, so it fits only callers that pass 0.0, as both do. *out
// is written on success alone, which leaves the default in place otherwise.
bool ParseSeconds(const Flag& flag, const std::string& text, double low, bool lowAllowed,
                  double* out, std::string* error) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  const double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
  // The whole text must be the number: "5s" stops at the 's' and is refused. strtod also reads
  // "inf" and "nan", which isfinite turns away.
  const bool parsed = !text.empty() && end != nullptr && *end == '\0' && errno == 0 &&
                      std::isfinite(value);
  const bool inRange = parsed && (lowAllowed ? value >= low : value > low) && value <= kMaxSeconds;
  if (!inRange) {
    *error = flag.name + " wants a number of seconds " + (lowAllowed ? "from 0" : "above 0") +
             " up to 3600, not '" + text + "'";
    return false;
  }
  *out = value;
  return true;
}

// A port is handed to the plug-in's page as typed; the page would keep the low 16 bits
// of a larger number, which names another port than the one typed. A number is judged
// by its digits, so that one of any length is named for what it is.
// `what` names the port in the message: "--port", or the port in a server.
bool CheckPort(const std::string& text, const std::string& what, std::string* error) {
  constexpr unsigned long kLargestPort = 65535;
  // One sign is set aside so that the rest can be judged as digits. A sign alone leaves nothing
  // and is refused as no number.
  const bool hasSign = !text.empty() && (text.front() == '+' || text.front() == '-');
  const std::string digits = hasSign ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    *error = what + " wants a whole number, not '" + text + "'";
    return false;
  }
  // Leading zeros do not count towards the size: "0006600" is judged as "6600", and "000", which
  // has no other digit, as "0". Only the judging uses this form; the callers store the text as
  // typed.
  const std::size_t first = digits.find_first_not_of('0');
  const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
  // "-5" is a whole number but below the range, so it gets a message of its own; "-0" equals 0 and
  // passes. The text cannot be empty here, since it has at least one digit.
  if (text.front() == '-' && significant != "0") {
    *error = what + " wants a whole number from 0 up, not '" + text + "'";
    return false;
  }
  // The length is tested first, so stoul sees at most five digits and cannot overflow or throw.
  // "65536" has five digits and falls to the comparison; "100000" already falls to the length.
  if (significant.size() > 5 || std::stoul(significant) > kLargestPort) {
    *error = what + " is too large: a port is at most 65535, not '" + text + "'";
    return false;
  }
  return true;
}

// The server as scripts/demo takes it: HOST, HOST:PORT, [ADDRESS] or [ADDRESS]:PORT,
// the brackets removed and the port taken out for the port field. An IPv6 address
// without brackets (two colons or more) and a socket path (a leading /) are taken whole:
// no port can follow either.
bool SplitServer(const std::string& text, std::string* host, std::optional<std::string>* port,
                 std::string* error) {
  const char* kForm = "write an IPv6 address as [ADDRESS] or [ADDRESS]:PORT, e.g. [::1]:6600";
  // What follows the host, its colon included, or empty when no port was begun. *port is left as
  // it was in that case.
  std::string rest;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:6600" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest is ":6600".
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
      *error = "the server '" + text + "' has no closing ']'; " + kForm;
      return false;
    }
    *host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    // After the bracket only a colon may follow; "[::1]6600" would otherwise lose its first digit
    // when the colon is cut off below.
    if (!rest.empty() && rest.front() != ':') {
      *error = "the server '" + text + "' has more after its ']' than ':PORT'; " + kForm;
      return false;
    }
  } else if (!text.empty() && text.front() != '/' && std::count(text.begin(), text.end(), ':') == 1) {
    // Exactly one colon, so it can only part a host from a port: "localhost:6600" gives
    // "localhost" and ":6600". "::1" has two and is taken whole by the branch below.
    const std::size_t colon = text.find(':');
    *host = text.substr(0, colon);
    rest = text.substr(colon);
  } else {
    *host = text;
  }
  // Catches ":6600" and "[]" as well as an empty text, which has its own message.
  if (host->empty()) {
    *error = text.empty() ? std::string("the server is empty; give a host name, an IP address or a socket path")
                          : "the server '" + text + "' names no host";
    return false;
  }
  // A colon with nothing after it, as in "localhost:", leaves an empty port, which CheckPort
  // refuses rather than treating it as no port.
  if (!rest.empty()) {
    *port = rest.substr(1);
    if (!CheckPort(**port, "the port in the server '" + text + "'", error)) return false;
  }
  return true;
}

constexpr const char* kDefaultPort = "6600";

}  // namespace

// The host alone decides, because ReadServerEnvironment sets a port and settles the password
// whenever it sets a host; without a host it can only have set the port.
std::string EnvironmentServer::WhatItGives() const {
  return host ? "the server, port and password" : "the port";
}

// An empty string counts as a variable that is not set. *out is reset first and filled step by
// step, so after a failure it may already hold the port and must not be used.
bool ReadServerEnvironment(const std::string& mpdHost, const std::string& mpdPort, EnvironmentServer* out,
                           std::string* error) {
  *out = EnvironmentServer{};
  if (!mpdPort.empty()) {
    if (!CheckPort(mpdPort, "MPD_PORT", error)) return false;
    out->port = mpdPort;
  }
  if (!mpdHost.empty()) {
    // The password is taken off before the server is split, so SplitServer sees the host part
    // alone and its messages quote only that.
    HostAndPassword named = SplitPasswordFromHost(mpdHost);
    // A working copy, which every way out from here on passes to Wipe, as the line below does for
    // the one it was copied from. A new return added in this block has to do the same.
    std::string password = named.password.value_or("");
    if (named.password) Wipe(*named.password);
    std::optional<std::string> port;
    std::string host;
    if (!SplitServer(named.host, &host, &port, error)) {
      Wipe(password);
      *error = "MPD_HOST: " + *error;
      return false;
    }
    // Any port in MPD_HOST is refused, also when MPD_PORT is empty or names the same one. A port
    // that is not valid has already failed in SplitServer.
    if (port) {
      Wipe(password);
      *error = "MPD_HOST names the port '" + *port + "'; give it in MPD_PORT";
      return false;
    }
    out->host = host;
    out->password = password;
    // An empty password counts as none.
    out->withPassword = !password.empty();
    Wipe(password);
    // MPD_HOST alone gets the default port, so a host never goes out without one. MPD_PORT alone
    // does not come here and leaves the host unset.
    if (!out->port) out->port = kDefaultPort;
  }
  // Names the variables that were set, both, one or neither, for messages that say where the
  // server came from.
  out->origin = !mpdHost.empty() && !mpdPort.empty() ? "MPD_HOST and MPD_PORT"
                : !mpdHost.empty()                   ? "MPD_HOST"
                : !mpdPort.empty()                   ? "MPD_PORT"
                                                     : "";
  return true;
}

namespace {

// --format, for now-playing and command alike.
bool TakeFormat(Cursor& cursor, const Flag& flag, Invocation* out, std::string* error) {
  std::string value;
  if (!TakeValue(cursor, flag, &value, error)) return false;
  // The template is parsed against the names of the report's members while the command line is
  // read, so a bad one ends the parse before anything runs. A second --format replaces the first.
  out->format = LineFormat::Parse(value, ReportMemberNames(), error);
  return out->format.has_value();
}

// Takes flags only: a bare word comes back whole from SplitFlag, matches none of the names and is
// refused as unknown.
bool ParseNowPlaying(Cursor& cursor, Invocation* out, std::string* error) {
  while (!cursor.AtEnd()) {
    const Flag flag = SplitFlag(cursor.args[cursor.next++]);
    std::string value;
    if (flag.name == "--format") {
      if (!TakeFormat(cursor, flag, out, error)) return false;
    } else if (flag.name == "--changes") {
      if (!RefuseValue(flag, error)) return false;
      out->changes = true;
    } else if (flag.name == "--once") {
      if (!RefuseValue(flag, error)) return false;
      out->once = true;
    } else if (flag.name == "--json") {
      if (!RefuseValue(flag, error)) return false;
      out->json = true;
    } else if (flag.name == "--interval") {
      // 0 is refused here, since it would leave no pause between ticks; --wait below accepts 0.
      if (!TakeValue(cursor, flag, &value, error) ||
          !ParseSeconds(flag, value, 0.0, false, &out->intervalSeconds, error))
        return false;
    } else if (flag.name == "--wait") {
      if (!TakeValue(cursor, flag, &value, error) ||
          !ParseSeconds(flag, value, 0.0, true, &out->waitSeconds, error))
        return false;
    } else {
      *error = "now-playing does not know '" + flag.name + "'";
      return false;
    }
  }
  // Conflicts are judged after the loop, so the order in which the flags were given does not
  // matter.
  if (out->changes && out->once) {
    *error = "--changes prints each change of the live view and --once one report: give one of them";
    return false;
  }
  if (out->format && out->json) {
    *error = "--format and --json are two forms of the report: give one of them";
    return false;
  }
  return true;
}

// Takes exactly one command name, with --format before or after it. The pointer doubles as the
// mark that a name has been seen.
bool ParseCommand(Cursor& cursor, Invocation* out, std::string* error) {
  const PlaybackCommand* command = nullptr;
  while (!cursor.AtEnd()) {
    const std::string& arg = cursor.args[cursor.next++];
    // Only two dashes make a flag; a word such as "-x" is looked up as a command and refused as an
    // unknown one.
    if (arg.rfind("--", 0) == 0) {
      const Flag flag = SplitFlag(arg);
      if (flag.name != "--format") {
        *error = "command does not know '" + flag.name + "'";
        return false;
      }
      if (!TakeFormat(cursor, flag, out, error)) return false;
      continue;
    }
    if (command != nullptr) {
      *error = "command takes one command, not '" + out->commandName + "' and '" + arg + "'";
      return false;
    }
    out->commandName = arg;
    command = CommandNamed(arg);
    if (command == nullptr) {
      *error = "unknown command '" + arg + "' (" + CommandNames(", ", " or ") + ")";
      return false;
    }
    out->commandCode = command->code;
  }
  if (command == nullptr) {
    *error = "command needs one of " + CommandNames(", ", ", ");
    return false;
  }
  return true;
}

// Compares the flag's whole spelling, dashes included; null when the table has no such flag.
const OptionFlag* OptionFlagNamed(const std::string& name) {
  for (const OptionFlag& flag : kOptionFlags) {
    if (name == flag.flag) return &flag;
  }
  return nullptr;
}

// Works in two passes: the loop collects each flag's value under its setting, and the server is
// taken apart afterwards, when it is known whether a port or a password was given separately. A
// value flag given twice keeps its last value.
bool ParseOptions(Cursor& cursor, Invocation* out, std::string* error) {
  while (!cursor.AtEnd()) {
    const Flag flag = SplitFlag(cursor.args[cursor.next++]);
    const OptionFlag* option = OptionFlagNamed(flag.name);
    if (option == nullptr) {
      *error = "options does not know '" + flag.name + "'";
      return false;
    }
    if (option->value == FlagValue::FirstLineOfInput) {
      // The value comes from standard input, not from the command line, so one written inline is
      // refused and the setting is only marked for reading later.
      if (!RefuseValue(flag, error)) return false;
      out->fromInput[option->setting] = true;
      continue;
    }
    std::string value;
    if (!TakeValue(cursor, flag, &value, error)) return false;
    switch (option->setting) {
      case SettingPort:
        if (!CheckPort(value, flag.name, error)) return false;
        break;
      case SettingServer:  // split once every flag is read, since it may name the port
      case SettingPassword:
        break;
      case kSettingCount:
        return false;
    }
    out->typed[option->setting] = value;
  }
  // A reference to the stored value, so SplitServer below replaces the server as typed with its
  // bare host.
  std::optional<std::string>& server = out->typed[SettingServer];
  if (!server) return true;
  // The password goes where --password-stdin's goes, and nothing below repeats it.
  HostAndPassword named = SplitPasswordFromHost(*server);
  if (named.password) {
    // Two sources for one password are refused rather than ranked, whichever came first on the
    // command line.
    if (out->fromInput[SettingPassword]) {
      *error = "the server names a password before its '@', and --password-stdin gives one too; give it once";
      return false;
    }
    out->typed[SettingPassword] = std::move(named.password);
    out->passwordInServer = true;
  }
  // A copy without the password, so the messages below can quote it. It also keeps SplitServer
  // from writing its host over the text it is still reading.
  const std::string given = named.host;
  std::optional<std::string> port;
  if (!SplitServer(given, &*server, &port, error)) return false;
  std::optional<std::string>& portTyped = out->typed[SettingPort];
  // Refused even when the two ports are equal, in whichever order they were given.
  if (port && portTyped) {
    *error = "the server '" + given + "' names a port and so does --port; give it once";
    return false;
  }
  if (port) portTyped = port;
  return true;
}

// The flags of `options` as the usage lists them, wrapped under the command's line.
std::string OptionsUsage(std::string line) {
  // Takes the line by value and uses it as the line being built, starting from the command's own
  // text.
  constexpr std::size_t kWidth = 88;
  std::string usage;
  for (const OptionFlag& option : kOptionFlags) {
    std::string word = std::string(" [") + option.flag + (option.argument ? std::string(" ") + option.argument : "") + "]";
    // The word brings its leading space, so the sum is the width the line would have. A word that
    // would pass column 88 starts a new line whole.
    if (line.size() + word.size() > kWidth) {
      usage += line + "\n";
      // Nine spaces and the word's own one put continued flags in the tenth column, level with the
      // continued lines of the other subcommands.
      line = "         ";
    }
    line += word;
  }
  return usage + line + "\n";
}

// Compares the whole argument, so "--help=x" is not a call for help and fails later as an unknown
// flag.
bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

// The name must match exactly, case included; null when no command has it.
const PlaybackCommand* CommandNamed(const std::string& name) {
  for (const PlaybackCommand& command : kPlaybackCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Each character of a command's keys string is one key that triggers it. The first command in
// table order wins, and null means the key belongs to none.
const PlaybackCommand* CommandForKey(int key) {
  for (const PlaybackCommand& command : kPlaybackCommands) {
    for (const char* each = command.keys; *each != '\0'; ++each) {
      // The key is an int as input functions return it. Without the cast a character above 127
      // could be negative where char is signed and would not match its key.
      if (key == static_cast<unsigned char>(*each)) return &command;
    }
  }
  return nullptr;
}

// A space would be invisible in the usage, so it is spelled out: keys " p" with the separator " or
// " give "space or p". Empty when the command has no keys.
std::string KeyNames(const PlaybackCommand& command, const std::string& separator) {
  std::string names;
  for (const char* each = command.keys; *each != '\0'; ++each) {
    if (!names.empty()) names += separator;
    names += *each == ' ' ? std::string("space") : std::string(1, *each);
  }
  return names;
}

// The last separator may differ, so that a list can read as a sentence: three names with ", " and
// " or " give "a, b or c". Pass the same string twice for an even list such as "a|b|c".
std::string CommandNames(const std::string& separator, const std::string& lastSeparator) {
  std::string names;
  const std::size_t count = std::size(kPlaybackCommands);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) names += i + 1 == count ? lastSeparator : separator;
    names += kPlaybackCommands[i].name;
  }
  return names;
}

// On success result.invocation is set; on failure it stays empty and result.error says why. The
// subcommand parsers fill a local Invocation as they go, so a half-filled one never reaches the
// caller.
ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  ParseResult result;
  Invocation invocation;
  // --help anywhere wins, so that "talvane options --help" helps rather than fails.
  for (const std::string& arg : args) {
    // The scan does not know which arguments are values, so "--format --help" asks for help as
    // well.
    if (IsHelp(arg)) {
      invocation.action = Action::Help;
      result.invocation = invocation;
      return result;
    }
  }

  Cursor cursor{args};
  // The flags for every subcommand must stand before its name: the loop ends at the first argument
  // without two dashes, and a --profile after that goes to the subcommand's parser, which does not
  // know it.
  while (!cursor.AtEnd() && cursor.Peek().rfind("--", 0) == 0) {
    const Flag flag = SplitFlag(cursor.args[cursor.next++]);
    std::string value;
    if (flag.name == "--version") {
      if (!RefuseValue(flag, &result.error)) return result;
      // Flags before --version are accepted, but anything after it is refused rather than ignored.
      if (!cursor.AtEnd()) {
        result.error = "--version takes nothing after it";
        return result;
      }
      invocation.action = Action::Version;
      result.invocation = invocation;
      return result;
    }
    if (flag.name == "--profile" || flag.name == "--plugins") {
      if (!TakeValue(cursor, flag, &value, &result.error)) return result;
      // TakeValue lets an empty value through, as from "--profile=", so it is stopped here.
      if (value.empty()) {
        result.error = flag.name + " needs a folder";
        return result;
      }
      (flag.name == "--profile" ? invocation.profile : invocation.plugins) = value;
      continue;
    }
    result.error = "unknown option '" + flag.name + "'";
    return result;
  }

  if (cursor.AtEnd()) {
    result.error = "no subcommand given (now-playing, command or options)";
    return result;
  }
  const std::string subcommand = cursor.args[cursor.next++];
  bool parsed = false;
  if (subcommand == "now-playing") {
    invocation.action = Action::NowPlaying;
    parsed = ParseNowPlaying(cursor, &invocation, &result.error);
  } else if (subcommand == "command") {
    invocation.action = Action::Command;
    parsed = ParseCommand(cursor, &invocation, &result.error);
  } else if (subcommand == "options") {
    invocation.action = Action::Options;
    parsed = ParseOptions(cursor, &invocation, &result.error);
  } else {
    result.error = "unknown subcommand '" + subcommand + "' (now-playing, command or options)";
  }
  // The action was set before the subcommand's flags were read, so only this test keeps a failed
  // parse from being handed out as a valid one.
  if (parsed) result.invocation = invocation;
  return result;
}

namespace {

// The pieces in lines of at most kWidth columns, each after indent; a piece is never
// broken.
std::string Wrapped(const std::vector<std::string>& pieces, const std::string& indent) {
  constexpr std::size_t kWidth = 80;
  std::string out, line;
  for (const std::string& piece : pieces) {
    // The 1 is the space that would join the piece to the line. With an indent of 16 and a line of
    // 60, a piece of 3 makes exactly 80 and fits, while one of 4 starts a new line. The first
    // piece of a line is taken whatever its length.
    if (!line.empty() && indent.size() + line.size() + 1 + piece.size() > kWidth) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + piece;
  }
  // The last line has not been written by the loop, which writes a line only when the next piece
  // does not fit.
  return out + indent + line + "\n";
}

}  // namespace

// Builds the command names, keys and option flags from the tables and sets them into fixed text.
// The fixed lines are wrapped by hand, so a change to their wording needs its line breaks looked
// at again.
std::string UsageText() {
  // As wide as the column where the descriptions of the subcommands begin, so the wrapped keys
  // line up with them.
  const std::string indent(16, ' ');
  std::vector<std::string> keys = {"Keys:"};
  std::string commands;
  for (const PlaybackCommand& command : kPlaybackCommands) {
    // A command without keys is left out of this list but still described below. Each piece is one
    // key phrase with its comma, so Wrapped never parts a key from its command.
    if (command.keys[0] != '\0') keys.push_back(KeyNames(command, " or ") + " " + command.name + ",");
    std::string name = command.name;
    // Pads short names to ten columns so that the descriptions line up; the max keeps resize from
    // cutting a longer name.
    name.resize(std::max<std::size_t>(name.size(), 10), ' ');
    commands += indent + "  " + name + " " + command.does + "\n";
  }
  keys.push_back(std::string(1, kQuitKey) + " quit,");
  keys.push_back(std::string(1, kKeysKey) + " lists the keys.");
  return
      "Usage:\n"
      "  talvane [--profile DIR] [--plugins DIR] now-playing [--once] [--json]\n"
      "          [--changes] [--format TEMPLATE] [--interval SECONDS] [--wait SECONDS]\n"
      "  talvane [--profile DIR] [--plugins DIR] command [--format TEMPLATE]\n"
      "          " + CommandNames("|", "|") + "\n"
      + OptionsUsage("  talvane [--profile DIR] [--plugins DIR] options") +
      "  talvane --help | --version\n"
      "\n"
      "Runs the Talvane host with its now-playing tracker and the plug-ins of a folder.\n"
      "\n"
      "  now-playing   live view of what the player plays, refreshed every --interval\n"
      "                seconds (default 1).\n" +
      Wrapped(keys, indent) +
      "                It applies settings changed by another 'talvane options' at its\n"
      "                next tick. Not on a terminal, or with --changes or --format, it\n"
      "                prints one line per tick (--json: one JSON object); --changes\n"
      "                prints one only when it differs from the one before. --once waits\n"
      "                up to --wait seconds (default 5) for the player to connect,\n"
      "                prints one report and exits.\n"
      "  command       sends one playback command and prints the state it left:\n" +
      commands +
      "  options       shows the server, port and whether a password is set; with flags,\n"
      "                sets them through the plug-in's options page. An IPv6 address\n"
      "                goes in brackets: --server [::1]:6600. A server given as\n"
      "                PASSWORD@HOST, as MPD_HOST names it, has its password stored\n"
      "                sealed, as --password-stdin stores it. --password-stdin\n"
      "                reads the password from the first line of standard input; an\n"
      "                empty line clears it, also one that this profile's key cannot\n"
      "                open (which any other change keeps as it is).\n"
      "\n"
      "  --format TEMPLATE\n"
      "                 the line of now-playing and command in this form: %name% is the\n"
      "                 report's member of that name, as --json names it (%artist% -\n"
      "                 %title%), and %error% what failed; [...] is left out when a name\n"
      "                 in it is empty; %% is a percent sign, \\[ \\] \\\\ a bracket or a\n"
      "                 backslash.\n"
      "  --profile DIR  the profile folder (default $TALVANE_PROFILE, else\n"
      "                 $XDG_CONFIG_HOME/talvane or ~/.config/talvane)\n"
      "  --plugins DIR  where plug-ins are loaded from (default: this program's folder)\n"
      "\n"
      "MPD_HOST ([PASSWORD@]HOST, a socket path or @NAME) and MPD_PORT (default 6600), as\n"
      "mpc reads them, give now-playing and command their server, port and password in\n"
      "place of the profile's, which they never change; MPD_PORT alone gives the port.\n"
      "options lists the profile and says when they stand in for it.\n"
      "\n"
      "Exit status: 0 done; 1 the profile or the plug-ins could not be used, or a\n"
      "setting could not be saved; 2 no connection to the server; 3 connected, but no\n"
      "report: the server refused, did not answer in time or cut the connection; 64 a\n"
      "bad command line, MPD_HOST or MPD_PORT; 130 interrupted while waiting.\n";
}

}  // namespace talvane::cli
