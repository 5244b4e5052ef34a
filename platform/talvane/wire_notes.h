// What the network layer notes of the wire beyond plain traffic, for the tracker to name
// a failed call by what was seen during it: the lines of each connection judged as the
// plug-in reads them, and a journal of the notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/talvane/net_objects.h"

namespace talvane {

// What the network layer notes of the wire beyond plain traffic. Noted only when it
// happens, so the exchanges that go well pay nothing for it.
enum class WireEvent { NotMpd, TooLarge, Cut, NoAnswer, ErrorLine, Unfinished, NulByte, OutOfStep };

// Returns the note's sequence number.
std::uint64_t Note(WireEvent event, std::string words = {});
// One pass over the `count` bytes that the last receive brought to the buffer.
void JudgeNewBytes(ReceiveBuffer* buffer, std::size_t count);
// One request line (without its line feed) goes out on the connection.
void Requested(Connection* connection, const char* line, std::size_t length);
// Whether a reply is still owed on the connection, or a line of one has not ended.
bool Unfinished(const Connection* connection);
// A receive or send is made on the connection.
void Used(Connection* connection);
// Forgets the servers' words that the journal holds.
void ReleaseWireNotes();

}  // namespace talvane
