/*
 * Turns one snapshot of the player, a NowPlaying, into text, and failures into sentences.
 * ReportMembers lays the snapshot out as an ordered list that FormatJson, FormatReport and
 * ReportMemberNames share, so a member added there reaches all three. FormatLine and FormatView
 * read the snapshot directly and settle the same questions in the same order: did the poll fail,
 * is there a connection, is anything queued. Text the server sent is escaped piece by piece, by
 * PeerText for lines and by JsonString for JSON, before it is joined to the program's own words.
 * Nothing is kept between calls.
 */
#include "platform/talvane/program/cli_report.h"

#include <algorithm>
#include <cstdio>

#include "platform/talvane/program/cli_args.h"
#include "lirvo/records.h"
#include "wire/lines.h"

namespace talvane::cli {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr int kViewBarWidth = 40;

void AppendMember(std::string* out, const char* name, const std::string& jsonValue) {
  // The caller starts the object with "{", so a size of 1 means that no member has been written
  // yet and no comma is due. The name and jsonValue go in as they are: jsonValue must already be
  // valid JSON, and the name must need no escaping.
  if (out->size() > 1) *out += ',';
  *out += '"';
  *out += name;
  *out += "\":";
  *out += jsonValue;
}

std::string Or(const std::string& text, const char* fallback) {
  return text.empty() ? fallback : text;
}

// A stream with no length (internet radio) plays on without an end: a length of 0:00 and
// an empty bar would be untrue, so its elapsed time stands alone, after "live". A stream
// whose length the server knows is shown as a file is.
bool PlaysLive(const lirvo::NowPlaying& now) {
  // Both conditions are needed. A file of unknown length is not live: it still shows its clock
  // against 0:00, as in "0:12/0:00".
  return now.numbers.totalTime <= 0 && IsStreamLocation(now.Text(&TrackInfo::fileName));
}

// The space at the end belongs to the word, because the clock is appended directly: "live 1:05".
constexpr const char* kLiveWord = "live ";

}  // namespace

std::string ServerAddress::Text() const {
  // A socket path or an abstract socket's name has no port.
  if (port.empty() || (!host.empty() && (host.front() == '/' || host.front() == '@'))) return host;
  // A colon inside the host marks an IPv6 address. Without the brackets, ::1 with port 6600 would
  // read "::1:6600", where the port cannot be told from the address; with them it is "[::1]:6600".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool IsValidUtf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    // The reader gets only the bytes that are left, so it is never told of more than the string
    // holds. The loop moves on by the length it returns and so needs that to be at least 1. An
    // empty text never enters the loop and counts as valid.
    const Utf8Sequence sequence = ReadUtf8Sequence(text.data() + at, text.size() - at);
    if (!sequence.wellFormed) return false;
    at += sequence.length;
  }
  return true;
}

namespace {

// What a terminal obeys rather than shows: the C0 and C1 controls, and DEL between them.
// A C1 control in UTF-8 (CSI is C2 9B) starts a sequence on many terminals, as ESC does.
bool IsTerminalControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }

// The common core of PrintableText and PeerText, which differ only in doubleBackslashes. It goes
// by whole UTF-8 sequences rather than bytes, so that a byte from 80 to 9F inside an ordinary
// character is not mistaken for a C1 control.
std::string Printable(const std::string& text, bool doubleBackslashes) {
  std::string out;
  out.reserve(text.size());
  // The parameter is unsigned so that a byte such as 9B prints as two digits; a negative char
  // would widen to an int and print as FFFFFF9B. The result takes four characters and the
  // terminator, which fits the buffer of 8.
  const auto escape = [&out](unsigned char byte) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    out += escaped;
  };
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = ReadUtf8Sequence(text.data() + at, text.size() - at);
    if (!sequence.wellFormed || IsTerminalControl(sequence.code)) {
      // A control can be well-formed and yet longer than one byte, so each of its bytes is written
      // out: U+009B, stored as C2 9B, becomes \xC2\x9B.
      for (std::size_t i = 0; i < sequence.length; ++i) escape(static_cast<unsigned char>(text[at + i]));
    } else if (doubleBackslashes && sequence.code == '\\') {
      out += "\\\\";
    } else {
      out.append(text, at, sequence.length);
    }
    at += sequence.length;
  }
  return out;
}

}  // namespace

std::string PrintableText(const std::string& text) { return Printable(text, false); }

std::string PeerText(const std::string& text) { return Printable(text, true); }

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = ReadUtf8Sequence(text.data() + at, text.size() - at);
    if (!sequence.wellFormed) {
      // One for each byte, not for each ill-formed sequence.
      out += kReplacement;
      // Moves one byte and skips the common step at the loop's end, which could pass over several
      // bytes for one replacement. E2 82 followed by A gives two replacement characters and then
      // A: E2 is cut short, and 82 is then read afresh as a stray byte.
      ++at;
      continue;
    }
    switch (sequence.code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // JSON requires only C0 escaped; DEL and C1 are too, so that a report printed to
        // a terminal cannot drive it.
        if (IsTerminalControl(sequence.code)) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(sequence.code));
          out += escape;
        } else {
          out.append(text, at, sequence.length);
        }
    }
    at += sequence.length;
  }
  out += '"';
  return out;
}

namespace {

// What the server refused, in the program's words, from its error line: so that a line
// cut at a terminal's width keeps the cause, and the server's own words follow.
std::string RefusedWhat(const std::string& errorLine) {
  const wire::ErrorLine error = wire::ParseErrorLine(errorLine);
  // A command with no wording of its own is named as the error line gave it. That name came from
  // the server, so it takes PeerText here; the caller passes the line unescaped.
  std::string what = error.command == wire::kPasswordCommand ? "the password"
                     : error.command == "status"             ? "the status"
                     : error.command == "currentsong"        ? "the current song"
                     : error.command.empty()                 ? "a request"
                                                             : "the command " + PeerText(std::string(error.command));
  // The code adds a reason in brackets, so a currentsong refused with kNoPermission gives "the
  // current song (no permission)". A code without a case here leaves just what was refused.
  switch (error.code) {
    case wire::kBadArgument: return what + " (a bad argument)";
    case wire::kNoPermission: return what + " (no permission)";
    case wire::kUnknownCommand: return what + " (an unknown command)";
    case wire::kNotPlaying: return what + " (nothing is playing)";
    default: return what;
  }
}

}  // namespace

std::string FailureText(const lirvo::Failure& failure, const ServerAddress& server) {
  const std::string at = "the MPD server at " + server.Text();
  const std::string words = PeerText(failure.words);
  switch (failure.kind) {
    case lirvo::FailureKind::NotMpd:
      return "the server at " + server.Text() + " is no MPD server: its first line was \"" + words + "\"";
    case lirvo::FailureKind::NulByte: return at + " sent a NUL byte in a reply";
    case lirvo::FailureKind::OutOfStep: return "the replies of " + at + " were out of step: " + words;
    case lirvo::FailureKind::TooLarge: return at + " sent a reply too large to take";
    case lirvo::FailureKind::Cut: return "the connection to " + at + " was cut";
    case lirvo::FailureKind::NoAnswer: return at + " did not answer in time";
    // RefusedWhat gets the raw words, since it has to parse the server's line and escapes the
    // command itself. Given the escaped copy, it would double backslashes a second time.
    case lirvo::FailureKind::Refused: return at + " refused " + RefusedWhat(failure.words) + ": " + words;
    case lirvo::FailureKind::Unfinished: return "a reply of " + at + " had not ended when the poll gave up";
    case lirvo::FailureKind::SongKeptChanging: return "the song on " + at + " kept changing while it was asked";
    case lirvo::FailureKind::StateKeptChanging: return "the player's state kept changing while it was asked";
    case lirvo::FailureKind::Unexplained: return at + " gave no report, and nothing failed on the wire";
    // None leaves the switch for the general sentence below, as would a value outside the
    // enumeration. With no default label, a compiler that checks switches over enumerations can
    // point out a kind added later without a case.
    case lirvo::FailureKind::None: break;
  }
  return at + " gave no report";
}

std::string ConnectFailureText(const talvane::ConnectOutcome& outcome) {
  // Comes first because None is read below as an attempt that connected; before any attempt has
  // ended, the failure field says nothing of the kind.
  if (outcome.ended == 0) return "no attempt to connect had ended";
  switch (outcome.failure) {
    case talvane::ConnectFailure::None: return "the connection came only as the wait ended";
    case talvane::ConnectFailure::NameUnresolved:
      return "the name does not resolve (" + PrintableText(outcome.words) + ")";
    case talvane::ConnectFailure::ResolverFailed:
      return "the name could not be resolved now (" + PrintableText(outcome.words) + ")";
    case talvane::ConnectFailure::Refused: return "the connection was refused (nothing listens there)";
    case talvane::ConnectFailure::NoSuchPath: return "the socket path does not exist";
    case talvane::ConnectFailure::NotASocket: return "the path is no socket";
    case talvane::ConnectFailure::NameTooSlow:
      return "the name took longer than " + std::to_string(outcome.timeoutSeconds) + " s to resolve";
    case talvane::ConnectFailure::NoAnswer:
      return "nothing answered within " + std::to_string(outcome.timeoutSeconds) + " s";
    case talvane::ConnectFailure::ShutDown: return "the program was quitting";
    case talvane::ConnectFailure::Other: break;
  }
  return "the connection failed (" + PrintableText(outcome.words) + ")";
}

namespace {

// Why a tick found no connection: how the last attempt that ended failed. Empty while none
// has ended, or when the last one connected (that connection went since, and the player
// is opening another).
std::string NotConnectedBecause(const lirvo::NowPlaying& now) {
  // An empty result is a signal to the callers and not just missing text: FormatView then says it
  // is connecting, FormatLine leaves out the reason along with "trying again", and FormatJson
  // drops connectError.
  if (now.connected || now.lastAttempt.ended == 0) return "";
  switch (now.lastAttempt.failure) {
    case talvane::ConnectFailure::None:
    // A shutdown is the program's own doing and no reason to show for a missing connection, so it
    // counts as none.
    case talvane::ConnectFailure::ShutDown: return "";
    case talvane::ConnectFailure::NameUnresolved:
    case talvane::ConnectFailure::ResolverFailed:
    case talvane::ConnectFailure::NameTooSlow:
    case talvane::ConnectFailure::Refused:
    case talvane::ConnectFailure::NoSuchPath:
    case talvane::ConnectFailure::NotASocket:
    case talvane::ConnectFailure::NoAnswer:
    case talvane::ConnectFailure::Other: break;
  }
  return ConnectFailureText(now.lastAttempt);
}

constexpr const char* kTryingAgain = "trying again";

}  // namespace

bool NothingQueued(const lirvo::NowPlaying& now) {
  // Being stopped is not enough, since a stopped player may still have a current song; the empty
  // file name tells the two apart.
  return now.Reported() && now.state == PlayStateStopped && now.Text(&TrackInfo::fileName).empty();
}

// The order and the number of members must not depend on the values: ReportMemberNames builds its
// list from an empty snapshot, and FormatReport hands over bare values that are matched to names
// by position.
std::vector<ReportMember> ReportMembers(const lirvo::NowPlaying& now, const std::string& error) {
  const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  std::vector<ReportMember> members;
  members.push_back({"connected", flag(now.connected), false});
  members.push_back({"state", lirvo::StateName(now.state), true});
  for (std::size_t i = 0; i < std::size(kTrackTextFields); ++i) {
    // The texts are matched to the field table by index, so now.texts must keep the order of
    // kTrackTextFields.
    members.push_back({kTrackTextFields[i].name, now.texts[i], true});
  }
  for (const TrackNumberField& field : kTrackNumberFields) {
    members.push_back({field.name, std::to_string(now.numbers.*field.member), false});
  }
  members.push_back({"nothingQueued", flag(NothingQueued(now)), false});
  // The two error members are added even when empty, to keep the positions fixed; leaving them out
  // is left to FormatJson.
  members.push_back({"error", error, true});
  members.push_back({"connectError", NotConnectedBecause(now), true});
  return members;
}

std::vector<std::string> ReportMemberNames() {
  std::vector<std::string> names;
  for (const ReportMember& member : ReportMembers(lirvo::NowPlaying{}, "")) names.push_back(member.name);
  return names;
}

std::string FormatJson(const lirvo::NowPlaying& now, const std::string& error) {
  std::string out = "{";
  for (const ReportMember& member : ReportMembers(now, error)) {
    // What failed is a member only when something did.
    const std::string name = member.name;
    // The name was copied into a std::string because == between two char pointers would compare
    // addresses. Only these two members are dropped when empty; an empty title, say, is still
    // written as "".
    if ((name == "error" || name == "connectError") && member.value.empty()) continue;
    // Numbers and booleans go in bare, since their digits, true and false are JSON already.
    AppendMember(&out, member.name, member.text ? JsonString(member.value) : member.value);
  }
  out += '}';
  return out;
}

std::string FormatReport(const LineFormat& format, const lirvo::NowPlaying& now, const std::string& error) {
  // A copy, because the song's texts may be cleared below and the caller's snapshot must stay as
  // it is.
  lirvo::NowPlaying shown = now;
  if (NothingQueued(now)) {
    for (std::size_t i = 0; i < std::size(kTrackTextFields); ++i) {
      // The version describes the server and not a song, so it stays. Clearing the rest does not
      // alter nothingQueued, because the file name was empty already.
      if (kTrackTextFields[i].member != &TrackInfo::playerVersion) shown.texts[i].clear();
    }
  }
  std::vector<std::string> values;
  for (const ReportMember& member : ReportMembers(shown, error)) {
    values.push_back(member.text ? PeerText(member.value) : member.value);
  }
  return format.Apply(values);
}

std::string FormatClock(std::int32_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[24];
  // Example: 3725 seconds give 62 minutes and 5 seconds, "62:05". The largest 32-bit value gives
  // "35791394:07", well within the buffer.
  std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60),
                static_cast<int>(seconds % 60));
  return text;
}

std::string ProgressBar(std::int32_t position, std::int32_t total, int width) {
  if (width < 1) width = 1;
  int filled = 0;
  // A total of 0 or less leaves the bar empty and keeps the division below from dividing by zero.
  if (total > 0 && position > 0) {
    // The cap at 1.0 covers a position past the end. Without it, filled could exceed width, and
    // the negative count of dashes would turn into a huge string length.
    const double share = std::min(1.0, static_cast<double>(position) / total);
    // The cast rounds down, so the bar is full only once the position reaches the total. Position
    // 50 of 200 at width 40 is a share of 0.25, which fills 10 cells.
    filled = static_cast<int>(share * width);
  }
  return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

std::string FileShown(const lirvo::NowPlaying& now) {
  const std::string& file = now.Text(&TrackInfo::fileName);
  if (IsStreamLocation(file)) return file;
  // Without a slash, rfind returns npos, and adding 1 wraps it to 0, so the whole name is kept.
  // "Music/a.flac" gives "a.flac".
  return file.substr(file.rfind('/') + 1);
}

std::string FormatLine(const lirvo::NowPlaying& now, const ServerAddress& server) {
  // Asked before the connection, so that a failed poll is reported as such whether or not the
  // snapshot counts as connected.
  if (now.failure.failed()) return "failed | " + FailureText(now.failure, server);
  if (!now.connected) {
    const std::string because = NotConnectedBecause(now);
    return std::string(lirvo::StateName(now.state)) + " | not connected to " + server.Text() +
           (because.empty() ? "" : ": " + because + "; " + kTryingAgain);
  }
  const TrackInfo& number = now.numbers;
  std::string line = lirvo::StateName(now.state);
  if (NothingQueued(now)) {
    line += " | nothing queued";
  } else {
    const std::string& album = now.Text(&TrackInfo::album);
    const std::string& year = now.Text(&TrackInfo::year);
    line += " | " + Or(PeerText(now.Text(&TrackInfo::artist)), "?") + " - " +
            Or(PeerText(now.Text(&TrackInfo::title)), "?");
    // Empty parts are left out along with their separators, where artist and title fall back to
    // "?". A full line reads "Artist - Title | Album (1999) #3 | a.flac | 1:05/3:20" after the
    // state.
    if (!album.empty()) line += " | " + PeerText(album);
    if (!year.empty()) line += " (" + PeerText(year) + ")";
    if (number.trackNumber > 0) line += " #" + std::to_string(number.trackNumber);
    if (const std::string file = FileShown(now); !file.empty()) line += " | " + PeerText(file);
    line += " | " + (PlaysLive(now) ? kLiveWord + FormatClock(number.position)
                                     : FormatClock(number.position) + "/" + FormatClock(number.totalTime));
  }
  line += " | ";
  // A stopped player decodes nothing: it has no rates to show.
  if (now.state != PlayStateStopped) {
    line += std::to_string(number.sampleRate) + " Hz " + std::to_string(number.bitrate) + " kbps ";
  }
  // A negative volume means there is none to show; 0 is a real volume and prints as "vol 0".
  line += "vol " + (number.volume >= 0 ? std::to_string(number.volume) : std::string("n/a"));
  line += " | MPD " + Or(PeerText(now.Text(&TrackInfo::playerVersion)), "?") + " at " + server.Text();
  return line;
}

namespace {

// The line of the bar and the clock, which starts at the view's value column: the bar is
// as wide as the columns left beside the clock allow, up to kViewBarWidth, and left out
// when too few are left for it to show anything.
std::string ClockLine(const lirvo::NowPlaying& now, int columns) {
  // Must equal the width of the labels in FormatView, such as "  State    ", which are 11
  // characters each; the bar's width is worked out from it.
  constexpr int kValueColumn = 11;
  constexpr int kNarrowestBar = 4;
  const TrackInfo& number = now.numbers;
  if (PlaysLive(now)) return kLiveWord + FormatClock(number.position);
  const std::string clock = FormatClock(number.position) + " / " + FormatClock(number.totalTime);
  int width = kViewBarWidth;
  // The 3 stands for the two brackets and the space before the clock. With 40 columns and "1:05 /
  // 3:20" (11 characters), 40 - 11 - 11 - 3 leaves 15 cells. The size is cast to int so that a
  // very narrow terminal gives a negative width, caught by the next test, and not a wrapped, huge
  // one.
  if (columns > 0) width = std::min(width, columns - kValueColumn - static_cast<int>(clock.size()) - 3);
  if (width < kNarrowestBar) return clock;
  return ProgressBar(number.position, number.totalTime, width) + " " + clock;
}

std::string KeyLine() {
  std::string line = " ";
  for (const PlaybackCommand& command : kPlaybackCommands) {
    // A command whose keys are empty cannot be typed, so it is left out here, as it is in KeyList.
    if (command.keys[0] != '\0') line += " " + KeyNames(command, "/") + " " + command.name + "  ";
  }
  // The sum must start with line: that makes each step a string append. A literal plus the
  // character kQuitKey would move a pointer instead.
  return line + " " + kQuitKey + " quit   " + kKeysKey + " keys\n";
}

std::string KeyList() {
  std::string list = "\n";
  const auto row = [&list](std::string keys, const std::string& does) {
    // Pads the keys to 10 columns so that the descriptions line up. The max matters because resize
    // would otherwise cut off longer key names.
    keys.resize(std::max<std::size_t>(keys.size(), 10), ' ');
    list += "  " + keys + does + "\n";
  };
  for (const PlaybackCommand& command : kPlaybackCommands) {
    if (command.keys[0] != '\0') row(KeyNames(command, ", "), command.does);
  }
  row(std::string(1, kQuitKey), "quits (so do Ctrl-C and Ctrl-D)");
  row(std::string(1, kKeysKey), "hides this list");
  return list;
}

}  // namespace

std::string FormatView(const lirvo::NowPlaying& now, const ServerAddress& server, KeyHelp keys, int columns) {
  std::string view = "Talvane now playing" + (server.origin.empty() ? "" : ", the server from " + server.origin) + "\n\n";
  const bool failed = now.failure.failed();
  const std::string because = NotConnectedBecause(now);
  // The first match wins: a failed poll hides the connection's trouble, and the player's own state
  // shows only when neither is there to report.
  view += "  State    " + std::string(failed ? "failed" : !because.empty() ? "not connected" : lirvo::StateName(now.state)) +
          "\n";
  if (failed) {
    view += "  Server   " + FailureText(now.failure, server) + "; " + kTryingAgain + "\n";
  } else if (!because.empty()) {
    // A line each, so that a cut at the terminal's width takes neither.
    view += "  Server   " + server.Text() + ", " + kTryingAgain + "\n";
    view += "  Why      " + because + "\n";
  } else if (!now.connected) {
    // No reason is known here: either no attempt has ended yet, or the last one connected and that
    // connection has since gone.
    view += "  Server   connecting to " + server.Text() + " ...\n";
  } else {
    const TrackInfo& number = now.numbers;
    if (NothingQueued(now)) {
      view += "  Song     nothing queued\n";
    } else {
      view += "  Artist   " + PeerText(now.Text(&TrackInfo::artist)) + "\n";
      view += "  Title    " + PeerText(now.Text(&TrackInfo::title)) + "\n";
      view += "  Album    " + PeerText(now.Text(&TrackInfo::album)) + "\n";
      view += "  Year     " + PeerText(now.Text(&TrackInfo::year)) + "\n";
      // The label stays when there is no track number, as it does for empty texts above, so the
      // rows below keep their places on the screen.
      view += "  Track    " + (number.trackNumber > 0 ? std::to_string(number.trackNumber) : "") + "\n";
      view += "  File     " + PeerText(FileShown(now)) + "\n";
      view += "           " + ClockLine(now, columns) + "\n";
    }
    if (now.state != PlayStateStopped) {
      view += "  Format   " + std::to_string(number.sampleRate) + " Hz, " + std::to_string(number.bitrate) +
              " kbps\n";
    }
    view += "  Volume   " + (number.volume >= 0 ? std::to_string(number.volume) + "%" : std::string("n/a")) +
            "\n";
    view += "  Server   MPD " + Or(PeerText(now.Text(&TrackInfo::playerVersion)), "?") + " at " + server.Text() + "\n";
  }
  view += "\n";
  switch (keys) {
    case KeyHelp::CtrlCOnly: return view + "  Ctrl-C quits\n";
    case KeyHelp::Line: return view + KeyLine();
    case KeyHelp::List: return view + KeyLine() + KeyList();
  }
  return view;
}

}  // namespace talvane::cli
