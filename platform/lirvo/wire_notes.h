// The notes of the wire: what the runtime's connections showed, judged as the plug-in
// reads its replies, so that the tracker names a failed call by what was seen during it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/talvane/runtime.h"

namespace lirvo {

// A player's handlers answer only codes, so the tracker marks the wire before it calls
// one and, when the answer is a failure, reads what was seen since the mark: the failure
// is named from the wire alone, never guessed.
struct WireMark {
  std::uint64_t event;  // the last event noted
  std::uint64_t calls;  // receives and sends made
};
WireMark MarkWire();

// Everything seen on any connection since a mark.
struct WireSeen {
  bool exchanged = false;  // a receive or a send was made
  // The first line of a connection was no MPD greeting (it does not begin "OK MPD "):
  // the peer is something else. That line, as it came.
  bool notMpd = false;
  std::string firstLine;
  bool tooLarge = false;  // a reply outgrew the receive buffer's limit
  bool cut = false;       // end of stream, or an error on a receive or a send
  bool noAnswer = false;  // a receive's wait ran out with no byte
  bool nulByte = false;   // a NUL byte came, which no server of the protocol sends
  // A reply that does not answer the request it stands for, and how: "a status reply
  // without a state" (an unasked reply came before it), or "bytes that no request asked
  // for" (they came when no reply was owed). The first seen; empty when none was.
  std::string outOfStep;
  // The server's error lines (received lines beginning "ACK"), in the order they came.
  // A line ends where the parser's lines end: a carriage return before the line feed is
  // no part of it ("OK\r" is "OK").
  std::vector<std::string> errorLines;
  // Which of them the exchange stopped at: the last one after which no reply ended on its
  // connection. One that a later reply followed refused what the exchange could do
  // without (a playback command, or a password that a server without one refuses).
  std::optional<std::size_t> stoppedAt;
  // The bytes of a connection used since the mark end inside a reply still owed: a
  // request's reply had not ended (its last line is neither "OK" nor "ACK...", or
  // nothing of it came) when its reader stopped.
  bool unfinished = false;
};
WireSeen WireSeenSince(WireMark mark);
// Whether anything but plain traffic (a failure, an error line, a first line that is no
// greeting) was noted since the mark: what a caller asks before the fuller read above.
bool WireEventsSince(WireMark mark);

// What the notes take from the runtime's connections; watched from the start of the
// process, and handed to anything else that stands in for the runtime's network layer.
const talvane::ConnectionWatch& WireWatch();

}  // namespace lirvo
