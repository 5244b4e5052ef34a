// How the program shows what the tracker learnt: the JSON report, the one-line form
// for pipes and logs, and the live view. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/lirvo/tracker.h"
#include "platform/talvane/program/cli_format.h"
#include "platform/talvane/runtime.h"

namespace talvane::cli {

// Where the player connects, as the options page states it.
struct ServerAddress {
  std::string host;
  std::string port;
  // Where they were taken from, for the live view to say: the settings file, or the
  // environment ("MPD_HOST and MPD_PORT"); empty when not known.
  std::string origin = "";

  // host:port, [v6]:port, or the host alone (a socket path, an abstract socket's @name,
  // or no port known).
  std::string Text() const;
};

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or stray bytes).
bool IsValidUtf8(const std::string& text);

// The one door to a terminal or a pipe: every line that holds what the program was given
// or told goes through it (the messages on standard error, the reports' lines, the
// listing of the options, each line of the live view's screen), so that no byte of an
// argument, a stored value or a peer's text that is not part of valid UTF-8, and no
// control character (C0, DEL and C1, which a terminal obeys rather than shows), reaches
// it as it is: each such byte is written \xHH. A backslash stays as it is (a Windows path
// in a message), so a text in one of the forms below comes out of it unchanged.
std::string PrintableText(const std::string& text);

// What a peer sent (a tag, the version, an error line), as the door shows it but with
// each backslash of its own doubled, so that the bytes E, \, 0xBD ("E\\\xBD") are told
// from E, \, x, B, D ("E\\xBD"). Every text that came from the server or the network
// takes this form before it is put in a line.
std::string PeerText(const std::string& text);

// A JSON string literal, quotes included, whose value is the text as it stands but for
// bytes that are not UTF-8, which become U+FFFD so that the result is always valid JSON.
// DEL and the C1 controls are escaped as the C0 ones are, so that it passes the door
// unchanged.
std::string JsonString(const std::string& text);

// What failed, in words, for a tick whose poll failed: "the MPD server at HOST:PORT did
// not answer in time", "the MPD server at HOST:PORT refused the password: ACK ..." and the
// like: the program's words for the cause first, then the server's own as they came (as
// PeerText shows them).
std::string FailureText(const lirvo::Failure& failure, const ServerAddress& server);

// Why no connection was made, from the last attempt that ended: "the connection was
// refused (nothing listens there)" and the like.
std::string ConnectFailureText(const talvane::ConnectOutcome& outcome);

// A connected player that is stopped with no current song: nothing is queued, and the
// texts the player fills for a song it does not have are no song's.
bool NothingQueued(const lirvo::NowPlaying& now);

// One member of the report: its name, its value as text (a number's digits, true or
// false, a state's name), and whether JSON writes it as a string.
struct ReportMember {
  const char* name;
  std::string value;
  bool text;
};

// The report's members in the order the JSON gives them, then "error": what failed (the
// live view's tick that failed), and "connectError": why the last attempt to connect
// failed while there is no connection; each empty when nothing did.
std::vector<ReportMember> ReportMembers(const lirvo::NowPlaying& now, const std::string& error);
// Their names, in that order: what --format may name.
std::vector<std::string> ReportMemberNames();

// The report of now-playing --once --json: one object, one line, no newline. A non-empty
// error adds an "error" member after the others.
std::string FormatJson(const lirvo::NowPlaying& now, const std::string& error = "");

// The report in the form --format gave, its texts shown as the view shows what the
// server sent. With nothing queued, the song's texts are empty, so that a group around
// them is dropped.
std::string FormatReport(const LineFormat& format, const lirvo::NowPlaying& now, const std::string& error = "");

// Seconds as m:ss; minutes run past 59 rather than adding hours. Negative shows 0:00.
std::string FormatClock(std::int32_t seconds);

// [####------] of position over total, width cells inside the brackets.
std::string ProgressBar(std::int32_t position, std::int32_t total, int width);

// The song's file as the view names it: a stream's address whole, a file's name without
// its folders; empty for none.
std::string FileShown(const lirvo::NowPlaying& now);

// One line per tick, for output that is not a terminal; what the server sent as PeerText
// shows it. A tick whose poll failed says what failed, as FormatView does.
std::string FormatLine(const lirvo::NowPlaying& now, const ServerAddress& server);

// What the foot of the live view says of the keys: that Ctrl-C quits (no keys are read),
// the line of the keys, or that line and the list of what each key does.
enum class KeyHelp { CtrlCOnly, Line, List };

// The live view's screen, lines ending in "\n"; what the server sent as PeerText shows it.
// columns is the terminal's width (0 when unknown): the bar shrinks so that the elapsed
// time and the length still show.
std::string FormatView(const lirvo::NowPlaying& now, const ServerAddress& server, KeyHelp keys,
                       int columns = 0);

}  // namespace talvane::cli
