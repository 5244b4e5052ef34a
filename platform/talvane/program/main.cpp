// talvane: the host program. Loads the plug-ins of a folder into the host runtime with
// the now-playing tracker built in, and lets the user watch, command and configure the
// player from the command line.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/lirvo/tracker.h"
#include "platform/talvane/program/cli_args.h"
#include "platform/talvane/program/cli_live.h"
#include "platform/talvane/program/cli_report.h"
#include "platform/talvane/program/cli_session.h"
#include "platform/talvane/program/cli_system.h"
#include "platform/talvane/program/cli_tracker_thread.h"
#include "platform/talvane/program/text_width.h"
#include "platform/talvane/runtime.h"

#ifndef TALVANE_VERSION
#error "the build defines TALVANE_VERSION from the project's version"
#endif

namespace {

using namespace talvane::cli;

enum ExitCode : int {
  kExitDone = 0,
  kExitFailed = 1,
  kExitNoConnection = 2,
  // Connected, but no report, or a playback command that the server refused.
  kExitNoReport = 3,
  kExitInterrupted = 130,
  kExitUsage = 64,
};

// Every line to standard error goes through here: what it repeats of an argument or a
// stored value may hold bytes that are not text, or that a terminal would obey.
void Say(const std::string& message) {
  std::fprintf(stderr, "talvane: %s\n", PrintableText(message).c_str());
}

int Fail(int code, const std::string& message) {
  Say(message);
  return code;
}

// False once stdout is gone (a closed pipe), which ends a live view.
bool Print(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// Every line of a report or a listing goes through here, as every message goes through
// Say: what it shows of the server's texts and of the stored settings passes the door.
bool PrintLine(const std::string& line) { return Print(PrintableText(line) + "\n"); }

// The end of a run that got no report: what failed last; else, when a check found the
// player connected, that the wait ended first; else why no connection came.
int NoReport(HostSession& session, const lirvo::Failure& failure, bool connected, double seconds) {
  if (Interrupted()) return kExitInterrupted;
  const ServerAddress server = session.ServerForMessages();
  if (failure.failed()) return Fail(kExitNoReport, FailureText(failure, server));
  char waited[32];
  std::snprintf(waited, sizeof waited, "%g", seconds);
  if (connected) {
    return Fail(kExitNoReport, "no whole report from the MPD server at " + server.Text() + " within " +
                                   waited + " s: the wait ended while it was asked");
  }
  const talvane::ConnectOutcome attempt = talvane::LastConnectOutcome();
  // An answer that waiting would not have changed came before the wait was over.
  const std::string within = FailsAgainAtOnce(attempt.failure) ? "" : std::string(" within ") + waited + " s";
  return Fail(kExitNoConnection, "no connection to the MPD server at " + server.Text() + within + ": " +
                                     ConnectFailureText(attempt));
}

using Clock = std::chrono::steady_clock;

double SecondsUntil(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

bool RequirePlayer(HostSession& session, std::string* error) {
  if (session.tracker().HasPlayer()) return true;
  *error = "no player registered with the tracker (is Lirvo_MPD in " + session.pluginsFolder() +
           "?)";
  return false;
}

// Runs a run's work on the tracker thread while this thread waits for it, or for Ctrl-C,
// which quits that thread at once: its waits end and its connections are shut down, as
// the live view quits. Answers the work's exit status, or kExitInterrupted.
int RunOnTrackerThread(HostSession& session, const std::function<int()>& work) {
  std::atomic<bool> done{false};
  int status = kExitFailed;
  TrackerThread thread(session);
  thread.Start([&] {
    status = work();
    done = true;
    WakeKeyWait();
  });
  {
    // Long: the work's end or an interrupt ends the wait at once.
    constexpr int kWaitMilliseconds = 60 * 1000;
    KeyboardMode waitOnly(KeyboardMode::kWaitOnly);
    while (!done && !Interrupted()) waitOnly.WaitForKey(kWaitMilliseconds);
  }
  thread.Quit();
  // Work that ended before the interrupt took effect has said what it had to say.
  return done ? status : kExitInterrupted;
}

// A tick in the form the command line asked for, one line without its line end: the JSON
// object, the line of --format, or the report's own line. A failed tick is the
// not-connected report with what failed, in a form that has a place for it.
std::string Report(const Invocation& invocation, const lirvo::NowPlaying& now, const ServerAddress& server) {
  const bool failed = now.failure.failed();
  const std::string error = failed ? FailureText(now.failure, server) : "";
  if (invocation.json) return FormatJson(failed ? lirvo::NowPlaying{} : now, error);
  if (invocation.format) return FormatReport(*invocation.format, failed ? lirvo::NowPlaying{} : now, error);
  return FormatLine(now, server);
}

// A report only from a tick whose every handler succeeded. A poll that fails makes the
// player reconnect, so within the wait a later tick may still succeed; when none does,
// the run ends saying what failed last. No handler call starts once the wait is over, so
// the run ends within the wait and one poll's bound. On the tracker thread.
int ReportOnce(HostSession& session, const Invocation& invocation) {
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::milliseconds(static_cast<long long>(invocation.waitSeconds * 1000.0));
  session.tracker().StopCallsAt(deadline);
  lirvo::Failure failure;
  bool connected = false;
  do {
    // False only once the time is up (or on an interrupt).
    if (!session.WaitForConnection(std::max(0.0, SecondsUntil(deadline)))) {
      lirvo::Failure why = session.tracker().TakeFailure();
      if (why.failed()) failure = std::move(why);
      break;
    }
    connected = true;
    // The wait ended on a check that answered 1; this tick goes on from it rather than
    // asking again at once (each check is a poll of the server).
    const lirvo::NowPlaying now = session.tracker().TickAfterCheck(kConnected);
    if (now.Reported()) return PrintLine(Report(invocation, now, session.ServerForMessages())) ? kExitDone : kExitFailed;
    if (now.failure.failed()) {
      failure = now.failure;
      if (lirvo::Lasting(failure)) break;
      session.WaitForReconnect(std::max(0.0, SecondsUntil(deadline)));
    }
  } while (!Interrupted() && SecondsUntil(deadline) > 0);
  return NoReport(session, failure, connected, invocation.waitSeconds);
}

// Draws the view over the previous one line by line, each line cleared as it is written,
// so the screen does not flicker as it would if it were cleared on every tick. Each line
// is cut to the terminal's width as it is now (none when it does not say), so that no
// line wraps and pushes the view down. The line is cleared before it is written: at the
// last column a terminal waits to wrap, and a clear to the end of the line there would
// take the line's last character with it.
std::string RedrawSequence(const std::string& view, bool firstScreen, int columns) {
  std::string out = firstScreen ? ClearScreenSequence() : "\x1b[H";
  std::size_t start = 0;
  while (start < view.size()) {
    std::size_t end = view.find('\n', start);
    if (end == std::string::npos) end = view.size();
    const std::string line = PrintableText(view.substr(start, end - start));
    out += "\x1b[2K";
    out += columns > 0 ? FitToColumns(line, columns) : line;
    out += '\n';
    start = end + 1;
  }
  out += "\x1b[J";
  return out;
}

constexpr std::int32_t kQuit = -1;
// The terminal's size changed: the same report, drawn anew for the new width.
constexpr std::int32_t kRedraw = -3;
// The tracker thread delivered a tick.
constexpr std::int32_t kTicked = -4;
// The list of the keys, shown or hidden.
constexpr std::int32_t kKeyList = -5;

// Waits for a key or a tick: a command code, kToggle, kQuit, kRedraw, kTicked, kKeyList,
// or 0 on an interrupt. Keys that mean nothing are passed over.
std::int32_t WaitForKeyOrTick(KeyboardMode& keyboard) {
  // Long: a tick or an interrupt ends the wait at once.
  constexpr int kKeyWaitMilliseconds = 60 * 1000;
  while (!Interrupted()) {
    switch (const int key = keyboard.WaitForKey(kKeyWaitMilliseconds)) {
      case -1: break;
      case KeyboardMode::kWoken: return kTicked;
      case KeyboardMode::kResized: return kRedraw;
      case kQuitKey:
      case 'Q':
      case 4:  // Ctrl-D
        return kQuit;
      case kKeysKey: return kKeyList;
      default:
        if (const PlaybackCommand* command = CommandForKey(key)) return command->code;
        break;
    }
  }
  return 0;
}

// The live view: a redrawn screen on a terminal, else one line (or JSON object) per tick.
// The tracker's calls run on the ticker's thread; this one reads the keys and draws.
int RunLive(HostSession& session, const Invocation& invocation) {
  ServerAddress server = session.StartFollowing();
  // The lines a status bar reads are asked for also where a terminal shows them.
  const bool screen = StdoutIsTerminal() && !invocation.json && !invocation.changes && !invocation.format;
  bool keyList = false;
  std::string lastLine;  // for --changes: what the last tick printed
  // The screen's first line says where its server came from; lines that scroll, once.
  if (!screen && session.environment().Overrides()) {
    Say("this run takes " + session.environment().WhatItGives() + " from " + server.origin + ", in place of " +
        (session.environment().host ? "those" : "the one") + " of " + talvane::SettingsFilePath());
  }
  std::string reloaded;  // on a screen, under the view: what the last reload said
  KeyboardMode keyboard;
  // A tiny interval still leaves the player a moment between ticks.
  constexpr int kShortestIntervalMilliseconds = 10;
  const int intervalMilliseconds = std::max(
      kShortestIntervalMilliseconds, static_cast<int>(invocation.intervalSeconds * 1000.0 + 0.5));
  LiveTicker ticker(session, intervalMilliseconds);
  bool ticking = false;
  bool firstScreen = true;
  // A screen shows at once the server it connects to: the first tick may wait on the
  // server for as long as a poll's bound. Lines come one per tick.
  std::optional<lirvo::NowPlaying> now;
  if (screen) now.emplace();
  bool draw = screen;
  while (!Interrupted()) {
    if (std::optional<LiveTick> delivered = ticker.Take()) {
      now = std::move(delivered->now);
      const ProfileFollowed& followed = delivered->followed;
      if (!followed.lines.empty()) {
        server = followed.server;
        reloaded = "\n";
      }
      for (const std::string& line : followed.lines) {
        if (screen) reloaded += "  " + line + "\n";
        else Say(line);
      }
      draw = true;
    }
    if (draw && now) {
      draw = false;
      bool printed;
      if (screen) {
        const KeyHelp keys = !keyboard.active() ? KeyHelp::CtrlCOnly : keyList ? KeyHelp::List : KeyHelp::Line;
        const int columns = TerminalColumns();
        printed = Print(RedrawSequence(FormatView(*now, server, keys, columns) + reloaded, firstScreen, columns));
        firstScreen = false;
      } else {
        const std::string line = Report(invocation, *now, server);
        printed = (invocation.changes && line == lastLine) || PrintLine(line);
        lastLine = line;
      }
      if (!printed) break;
    }
    // Once the first screen is there: a key is read only between two drawings, and a
    // console that draws slowly (wine's, on a loaded machine) would otherwise still be
    // drawing it as the connection is made and the first keys come.
    if (!ticking) {
      ticker.Start();
      ticking = true;
    }
    const std::int32_t key = WaitForKeyOrTick(keyboard);
    if (key == kQuit) break;
    if (key == kRedraw) {
      // A new width: the whole screen drawn anew, of what the last tick learnt.
      firstScreen = true;
      draw = screen;
    } else if (key == kKeyList) {
      keyList = !keyList;
      draw = screen;
    } else if (key != 0 && key != kTicked) {
      ticker.Queue(key);
    }
  }
  // Before the player's deinit and the unload, which the session's end makes.
  ticker.Quit();
  return kExitDone;
}

int RunNowPlaying(HostSession& session, const Invocation& invocation) {
  std::string error;
  if (!RequirePlayer(session, &error)) return Fail(kExitFailed, error);
  if (!invocation.once) return RunLive(session, invocation);
  return RunOnTrackerThread(session, [&] { return ReportOnce(session, invocation); });
}

// The error line of a playback command that the server refused, among those a tick met;
// empty when there is none. The line names the command it refuses in braces; a refused
// password, which a server with no password sends, is no refusal of the command.
std::string CommandRefusal(const lirvo::NowPlaying& now) {
  for (const std::string& line : now.errorLines) {
    if (!lirvo::RefusesPassword(line)) return line;
  }
  return {};
}

// On the tracker thread.
int SendPlaybackCommand(HostSession& session, const Invocation& invocation) {
  constexpr double kCommandWaitSeconds = 5.0;
  if (!session.WaitForConnection(kCommandWaitSeconds)) {
    return NoReport(session, session.tracker().TakeFailure(), false, kCommandWaitSeconds);
  }
  if (invocation.commandCode == kToggle) {
    // The space key's rule needs the state as it is: a tick first, whose poll the command
    // then follows.
    const lirvo::NowPlaying before = session.tracker().TickAfterCheck(kConnected);
    if (before.failure.failed()) return NoReport(session, before.failure, true, kCommandWaitSeconds);
    session.tracker().PlayOrPause();
  } else {
    session.tracker().Command(invocation.commandCode);
  }
  // The command's reply is taken by the next poll; this tick is that poll and shows the
  // state the command left. It may take as long as the wait for the connection.
  session.tracker().StopCallsAt(Clock::now() + std::chrono::milliseconds(static_cast<long long>(kCommandWaitSeconds * 1000)));
  const lirvo::NowPlaying now = session.tracker().Tick();
  if (now.failure.failed()) return NoReport(session, now.failure, true, kCommandWaitSeconds);
  if (const std::string refusal = CommandRefusal(now); !refusal.empty()) {
    return Fail(kExitNoReport, FailureText({lirvo::FailureKind::Refused, refusal}, session.ServerForMessages()));
  }
  if (!now.Reported()) return NoReport(session, now.failure, now.connected || now.cutShort, kCommandWaitSeconds);
  return PrintLine(Report(invocation, now, session.ServerForMessages())) ? kExitDone : kExitFailed;
}

int RunCommand(HostSession& session, const Invocation& invocation) {
  std::string error;
  if (!RequirePlayer(session, &error)) return Fail(kExitFailed, error);
  return RunOnTrackerThread(session, [&] { return SendPlaybackCommand(session, invocation); });
}

int PrintOptions(HostSession& session) {
  ShownOptions shown;
  std::string error;
  if (!session.ReadOptions(&shown, &error)) return Fail(kExitFailed, error);
  for (const std::string& line : shown.listing) {
    if (!PrintLine(line)) return kExitFailed;
  }
  return kExitDone;
}

// What options says, on standard error, of an environment that stands in for what it
// lists; never the password.
std::string OverrideNote(const EnvironmentServer& environment) {
  const std::string given = environment.host ? ServerAddress{*environment.host, *environment.port}.Text() +
                                                   (environment.withPassword ? ", with a password" : "")
                                             : *environment.port;
  return "now-playing and command take " + environment.WhatItGives() + " from " + environment.origin + " (" +
         given + ") in place of " + (environment.host ? "those" : "the one") + " above, of " +
         talvane::SettingsFilePath();
}

int RunOptions(HostSession& session, const Invocation& invocation, OptionChanges& changes,
               const EnvironmentServer& environment) {
  const bool changing = std::any_of(std::begin(kPageFields), std::end(kPageFields),
                                    [&](const PageField& field) { return (changes.*field.change).has_value(); });
  if (!changing && talvane::OptionsHaveWindow()) {
    // Where the options dialog is a window (Windows), the user edits the page there; what
    // it stored is printed after it closes.
    std::string error;
    if (!session.EditOptionsInWindow(&error)) return Fail(kExitFailed, error);
  }
  if (changing) {
    // The plug-in sends a password only from this length on: its page stores a shorter
    // one as typed, and the user must hear that it will not reach the server.
    constexpr std::size_t kShortestSentPassword = 3;
    const std::size_t passwordBytes = changes.password ? changes.password->size() : 0;
    std::string error;
    const bool changed = session.ChangeOptions(changes, &error);
    if (changes.password) {
      talvane::Wipe(*changes.password);
      changes.password.reset();
    }
    if (!changed) return Fail(kExitFailed, error);
    if (invocation.passwordInServer) {
      Say("the server was given as PASSWORD@HOST: the password is stored sealed, as --password-stdin stores "
          "it, and the server is " + changes.server.value_or("") + ". A command line can be seen by other "
          "users of this machine: --password-stdin keeps the password off it");
    }
    if (passwordBytes > 0 && passwordBytes < kShortestSentPassword) {
      Say("the password is stored, but it is " + std::to_string(passwordBytes) +
          (passwordBytes == 1 ? " byte" : " bytes") + " long, and passwords shorter than " +
          std::to_string(kShortestSentPassword) + " bytes are not sent to the server");
    }
  }
  // Shown from a fresh page, so what is printed is what was stored.
  const int status = PrintOptions(session);
  if (environment.Overrides()) Say(OverrideNote(environment));
  return status;
}

// The longest host name (the 253 characters of a fully qualified name written out) and
// the longest Unix-domain socket path (its address holds 108 bytes with the NUL) that a
// connection can use: a longer server name can only fail, and would be repeated whole in
// every message about it.
constexpr std::size_t kLongestHostName = 253;
constexpr std::size_t kLongestSocketPath = 107;

bool CheckServerLength(const std::string& server, std::string* error) {
  const bool path = !server.empty() && server.front() == '/';
  const std::size_t longest = path ? kLongestSocketPath : kLongestHostName;
  if (server.size() <= longest) return true;
  *error = "the server is " + std::to_string(server.size()) + " bytes long; " +
           (path ? "a socket path" : "a host name") + " has at most " + std::to_string(longest);
  return false;
}

// A text given for a field must arrive there as typed: no stray bytes, and no control
// characters that the page would store but no one could see. A secret (the password) may
// hold a tab, which the server takes inside its quotes; never a line break or a NUL.
bool CheckFieldText(const PageField& field, const std::string& text, std::string* error) {
  if (!IsValidUtf8(text)) {
    *error = std::string("the ") + field.name + " is not valid UTF-8";
    return false;
  }
  for (unsigned char c : text) {
    if (field.Of().neverShown && c == '\t') continue;
    if (c < 0x20 || c == 0x7F) {
      *error = std::string("the ") + field.name + " holds a control character";
      return false;
    }
  }
  return true;
}

// What the command line gave for a field, checked before the host starts. A port was
// checked as the command line was read.
bool CheckTyped(const PageField& field, const std::string& value, std::string* error) {
  switch (field.setting) {
    case SettingServer:
      return CheckServerLength(value, error) && CheckFieldText(field, value, error);
    case SettingPassword:
      return CheckFieldText(field, value, error);
    case SettingPort:
      return true;
    case kSettingCount:
      break;
  }
  return false;
}

// MPD_HOST and MPD_PORT, checked as what the command line gives for the page's fields.
bool ReadEnvironment(EnvironmentServer* environment, std::string* error) {
  std::string host = Environment("MPD_HOST");
  const bool read = ReadServerEnvironment(host, Environment("MPD_PORT"), environment, error);
  talvane::Wipe(host);
  if (!read) return false;
  for (const PageField& field : kPageFields) {
    const std::optional<std::string>& value = field.setting == SettingServer     ? environment->host
                                              : field.setting == SettingPassword ? environment->password
                                                                                 : environment->port;
    if (value && !CheckTyped(field, *value, error)) {
      if (environment->password) talvane::Wipe(*environment->password);
      *error = "MPD_HOST: " + *error;
      return false;
    }
  }
  return true;
}

int Run(const std::vector<std::string>& args) {
  const ParseResult parsed = ParseCommandLine(args);
  if (!parsed.invocation) {
    return Fail(kExitUsage, parsed.error + " (see talvane --help)");
  }
  const Invocation& invocation = *parsed.invocation;
  if (invocation.action == Action::Help) return Print(UsageText()) ? kExitDone : kExitFailed;
  if (invocation.action == Action::Version) {
    return Print(std::string("talvane ") + TALVANE_VERSION + "\n") ? kExitDone : kExitFailed;
  }

  // Before a secret is read: Ctrl-C there must still restore the terminal's echo.
  CatchInterrupts();
  // Everything read from the user is checked before the host starts.
  OptionChanges changes;
  std::string error;
  if (invocation.action == Action::Options) {
    for (const PageField& field : kPageFields) {
      std::optional<std::string>& value = changes.*field.change;
      value = invocation.typed[field.setting];
      if (invocation.fromInput[field.setting]) {
        // Only a secret is read from standard input: "Password: ".
        std::string prompt = field.name;
        prompt.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(prompt.front())));
        value = ReadSecretLine((prompt + ": ").c_str());
        if (Interrupted()) {
          if (value) talvane::Wipe(*value);
          return kExitInterrupted;
        }
        if (!value) return Fail(kExitUsage, std::string("no ") + field.name + " line on standard input");
      }
      if (value && !CheckTyped(field, *value, &error)) {
        if (field.Of().neverShown) talvane::Wipe(*value);
        return Fail(kExitUsage, error);
      }
    }
  }

  // Where MPD clients find their server; options shows the profile, and says so, or
  // that what they hold is of no use.
  EnvironmentServer environment;
  if (!ReadEnvironment(&environment, &error)) {
    if (invocation.action != Action::Options) return Fail(kExitUsage, error);
    Say(error + "; now-playing and command refuse to run with it");
    environment = EnvironmentServer{};
  }

  HostSession session;
  if (invocation.action != Action::Options) session.UseServerOf(environment);
  if (!session.Open(invocation, &error)) return Fail(kExitFailed, error);
  for (const std::string& warning : session.ProfileWarnings()) Say(warning);
  if (environment.password) talvane::Wipe(*environment.password);
  switch (invocation.action) {
    case Action::NowPlaying: return RunNowPlaying(session, invocation);
    case Action::Command: return RunCommand(session, invocation);
    case Action::Options: return RunOptions(session, invocation, changes, environment);
    default: return kExitFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  KeepMemoryOutOfDumps();
  UseUtf8Console();
  return Run(ProgramArguments(argc, argv));
}
