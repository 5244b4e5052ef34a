// Replies as the server may send them, with what each means: where a reply ends, whether
// it refuses, and whether a status reply has its state. The plug-in's reply scanner and
// parser and the stand-in tracker's notes of the wire both read the wire, and each row is fed
// to both, so that the two can never read a line in two ways.
#pragma once

#include <string>

namespace wire_lines {

struct ReplyRow {
  const char* label;
  const char* request;  // the request line the reply answers, with its line feed
  std::string reply;    // the server's bytes after its greeting
  bool ends;            // a line of it ends the reply
  bool refused;         // that line is an error line
  std::string errorLine;  // it, as quoted to the user: no line end
  bool hasState;        // a reply that ends with OK: it has a "state:" line, of "play"
};

inline const ReplyRow kReplyRows[] = {
    {"OK on its own line ends a reply", "status\n", "state: play\nOK\n", true, false, "", true},
    {"CR LF ends a line as LF does", "status\n", "volume: 40\r\nstate: play\r\nOK\r\n", true, false, "", true},
    {"an error line instead of the reply", "status\n",
     "ACK [4@0] {status} you don't have permission for \"status\"\n", true, true,
     "ACK [4@0] {status} you don't have permission for \"status\"", false},
    {"an error line ending in CR LF is quoted without the CR", "currentsong\n", "ACK [5@0] {x} unknown\r\n", true,
     true, "ACK [5@0] {x} unknown", false},
    {"a bare ACK is an error line", "status\n", "ACK\n", true, true, "ACK", false},
    {"any line beginning ACK is one", "currentsong\n", "ACKNOWLEDGED\n", true, true, "ACKNOWLEDGED", false},
    {"OK and ACK inside values end nothing", "currentsong\n", "Title: OK\nArtist: ACK [1@0] {x} y\n", false, false,
     "", false},
    {"OK with more on its line ends nothing", "currentsong\n", "OK \nOKAY\n OK\n", false, false, "", false},
    {"a reply cut inside a line has not ended", "status\n", "state: play", false, false, "", false},
    {"a status reply without a state", "status\n", "volume: 40\nOK\n", true, false, "", false},
    {"state counts only at the start of a line", "status\n", "volume: 40 state: play\n state: play\nOK\n", true, false,
     "", false},
    {"an unasked reply before the status: the status reply is that one", "status\n",
     "changed: player\nOK\nstate: play\nOK\n", true, false, "", false},
};

}  // namespace wire_lines
