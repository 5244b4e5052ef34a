// The notes of the wire: what each connection's lines showed, judged as the plug-in's
// reply scanner reads them, in a journal that a reader asks about its own call.
#include "platform/talvane/wire_notes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "platform/talvane/host_tables.h"
#include "platform/talvane/runtime.h"

namespace talvane {
namespace {


struct WireNote {
  std::uint64_t sequence = 0;
  WireEvent event = WireEvent::Cut;
  std::string words;  // the server's line for NotMpd and ErrorLine, how for OutOfStep
  // For an ErrorLine: a later reply ended on its connection, so the exchange went on past
  // the refusal (a refused command, or a password that a server without one refuses).
  bool answered = false;
};

// The last notes, oldest first overwritten: a reader asks only about its own handler
// call, which notes a few at most.
struct WireJournal {
  std::mutex lock;
  WireNote notes[32];
};

WireJournal& Journal() { return NeverDestroyed<WireJournal>(); }

std::atomic<std::uint64_t> lastNote{0};
// Receives and sends made; a connection keeps the count of its last use, so that a reader
// can tell the connections used since its mark.
std::atomic<std::uint64_t> wireUses{0};

// A server's line is quoted to the user; one that runs on is cut at a character.
constexpr std::size_t kLongestWords = 200;

std::string Words(const char* line, std::size_t length) {
  // The line ending of a peer that ends its lines as many protocols do is no part of them.
  if (length > 0 && line[length - 1] == '\r') --length;
  return std::string(line, CutAtCharacter(line, length, kLongestWords));
}


// A later reply ended after the error line noted as `sequence`.
void NoteAnswered(std::uint64_t sequence) {
  WireJournal& journal = Journal();
  std::lock_guard<std::mutex> hold(journal.lock);
  WireNote& note = journal.notes[sequence % std::size(journal.notes)];
  if (note.sequence == sequence) note.answered = true;
}

bool StartsWith(const char* line, std::size_t length, const char* prefix, std::size_t prefixLength) {
  return length >= prefixLength && std::memcmp(line, prefix, prefixLength) == 0;
}

// Whether the reply being read answers a request for the status. A reply that no request
// is owed, or one to a request whose bit a later one has since taken, is not judged.
bool AnswersStatus(const Connection* connection) {
  constexpr std::uint64_t kBits = 64;
  const std::uint64_t sent = connection->requestsSent.load(std::memory_order_acquire);
  const std::uint64_t index = connection->requestsAnswered;
  if (index >= sent || sent - index > kBits) return false;
  return (connection->statusRequests.load(std::memory_order_relaxed) >> (index % kBits) & 1) != 0;
}

// The end of a reply, an error line's when errorLine is given. The error line that came
// before it is answered: the exchange went on past it.
void ReplyEnded(Connection* connection, const char* errorLine = nullptr, std::size_t length = 0) {
  if (connection->lastRefusal != 0) NoteAnswered(std::exchange(connection->lastRefusal, 0));
  const bool owed = connection->owed.load(std::memory_order_relaxed) > 0;
  if (errorLine != nullptr) {
    connection->lastRefusal = Note(WireEvent::ErrorLine, Words(errorLine, length));
  } else if (owed && !connection->stateSeen && AnswersStatus(connection)) {
    // Every server of the protocol says its state in every status reply: one without is
    // the reply to something else, and every reply after it is out of step too.
    Note(WireEvent::OutOfStep, "a status reply without a state");
  }
  connection->stateSeen = false;
  connection->replyBegun = false;
  if (!owed) return;
  connection->owed.fetch_sub(1, std::memory_order_relaxed);
  ++connection->requestsAnswered;
}

// The first line of a connection is judged as soon as it can be told apart from a
// greeting, whole or not, so that a peer that never ends its line is named too.
void JudgeFirstLine(Connection* connection, const char* line, std::size_t length, bool whole) {
  constexpr char kGreeting[] = "OK MPD ";
  constexpr std::size_t kGreetingLength = sizeof kGreeting - 1;
  const std::size_t compared = std::min(length, kGreetingLength);
  const bool greeting = std::memcmp(line, kGreeting, compared) == 0;
  if (greeting && !whole) return;  // may yet be one
  connection->firstLineJudged = true;
  if (connection->owed.load(std::memory_order_relaxed) > 0) connection->owed.fetch_sub(1, std::memory_order_relaxed);
  if (!greeting || length < kGreetingLength) Note(WireEvent::NotMpd, Words(line, length));
}

// Read as the plug-in's reply scanner reads a line: by its start alone, and with a
// carriage return before its line feed as part of its end.
void JudgeLine(Connection* connection, const char* line, std::size_t length) {
  if (length > 0 && line[length - 1] == '\r') --length;
  if (length == 2 && line[0] == 'O' && line[1] == 'K') {
    ReplyEnded(connection);
  } else if (StartsWith(line, length, "ACK", 3)) {
    ReplyEnded(connection, line, length);
  } else {
    if (StartsWith(line, length, "state:", 6)) connection->stateSeen = true;
    connection->replyBegun = true;
  }
}

}  // namespace

// Returns the note's sequence number.
std::uint64_t Note(WireEvent event, std::string words) {
  WireJournal& journal = Journal();
  std::lock_guard<std::mutex> hold(journal.lock);
  const std::uint64_t sequence = lastNote.load(std::memory_order_relaxed) + 1;
  WireNote& note = journal.notes[sequence % std::size(journal.notes)];
  note.sequence = sequence;
  note.event = event;
  note.words = std::move(words);
  note.answered = false;
  lastNote.store(sequence, std::memory_order_release);
  return sequence;
}

// A line (or the start of one) begins when no reply is owed: no request asked for it.
// Noted once, since the poll that meets it gives the connection up.
void JudgeUnasked(Connection* connection) {
  if (connection->unaskedNoted || connection->owed.load(std::memory_order_relaxed) > 0) return;
  connection->unaskedNoted = true;
  Note(WireEvent::OutOfStep, "bytes that no request asked for");
}

// One pass over the bytes that the last receive brought: the lines they completed, and
// a NUL byte among them, which no server of the protocol sends.
void JudgeNewBytes(ReceiveBuffer* buffer, std::size_t count) {
  Connection* connection = buffer->connection;
  const char* end = buffer->bytes + buffer->held;
  if (!connection->nulNoted && std::memchr(end - count, '\0', count) != nullptr) {
    connection->nulNoted = true;
    Note(WireEvent::NulByte);
  }
  const char* line = buffer->bytes + buffer->judged;
  // The bytes of the unfinished line that were looked at before hold no line feed, so a
  // long line that comes in many pieces is looked at once.
  const char* from = std::max<const char*>(line, buffer->bytes + buffer->searched);
  while (const char* feed = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)))) {
    const std::size_t length = static_cast<std::size_t>(feed - line);
    if (buffer->lineStartDropped) {
      buffer->lineStartDropped = false;
    } else if (!connection->firstLineJudged) {
      JudgeFirstLine(connection, line, length, true);
    } else {
      JudgeUnasked(connection);
      JudgeLine(connection, line, length);
    }
    line = feed + 1;
    from = line;
  }
  buffer->judged = static_cast<std::size_t>(line - buffer->bytes);
  buffer->searched = buffer->held;
  const bool partial = line != end;
  if (partial && !buffer->lineStartDropped) {
    if (!connection->firstLineJudged) {
      JudgeFirstLine(connection, line, static_cast<std::size_t>(end - line), false);
    } else {
      // Owed replies end only at a line end, so a line that none was owed to when it
      // began is still owed none.
      JudgeUnasked(connection);
    }
  }
  connection->partial.store(partial, std::memory_order_relaxed);
  if (partial) connection->replyBegun = true;
}

bool Unfinished(const Connection* connection) {
  return connection->owed.load(std::memory_order_relaxed) > 0 || connection->partial.load(std::memory_order_relaxed);
}

void Used(Connection* connection) {
  connection->lastUse.store(wireUses.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// One request line (without its line feed) goes out: which request it is, for the
// judging of its reply.
void Requested(Connection* connection, const char* line, std::size_t length) {
  const std::uint64_t index = connection->requestsSent.load(std::memory_order_relaxed);
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if (length == 6 && std::memcmp(line, "status", 6) == 0) {
    connection->statusRequests.fetch_or(bit, std::memory_order_relaxed);
  } else {
    connection->statusRequests.fetch_and(~bit, std::memory_order_relaxed);
  }
  connection->requestsSent.store(index + 1, std::memory_order_release);
}

WireMark MarkWire() {
  return {lastNote.load(std::memory_order_acquire), wireUses.load(std::memory_order_relaxed)};
}

bool WireEventsSince(WireMark mark) { return lastNote.load(std::memory_order_acquire) != mark.event; }

WireSeen WireSeenSince(WireMark mark) {
  WireSeen seen;
  seen.exchanged = wireUses.load(std::memory_order_relaxed) != mark.calls;
  {
    WireJournal& journal = Journal();
    std::lock_guard<std::mutex> hold(journal.lock);
    const std::uint64_t last = lastNote.load(std::memory_order_relaxed);
    const std::uint64_t kept = std::size(journal.notes);
    const std::uint64_t first = std::max(mark.event + 1, last >= kept ? last - kept + 1 : 1);
    for (std::uint64_t sequence = first; sequence <= last; ++sequence) {
      const WireNote& note = journal.notes[sequence % kept];
      switch (note.event) {
        case WireEvent::NotMpd:
          seen.notMpd = true;
          seen.firstLine = note.words;
          break;
        case WireEvent::TooLarge: seen.tooLarge = true; break;
        case WireEvent::Cut: seen.cut = true; break;
        case WireEvent::NoAnswer: seen.noAnswer = true; break;
        case WireEvent::ErrorLine:
          if (!note.answered) seen.stoppedAt = seen.errorLines.size();
          seen.errorLines.push_back(note.words);
          break;
        case WireEvent::Unfinished: seen.unfinished = true; break;
        case WireEvent::NulByte: seen.nulByte = true; break;
        case WireEvent::OutOfStep:
          if (seen.outOfStep.empty()) seen.outOfStep = note.words;
          break;
      }
    }
  }
  if (!seen.unfinished && seen.exchanged) {
    auto& handles = Handles();
    std::lock_guard<std::mutex> hold(handles.lock);
    for (const NetObject* object : handles.live) {
      if (object->tag != kConnectionTag) continue;
      const auto* connection = static_cast<const Connection*>(object);
      if (connection->lastUse.load(std::memory_order_relaxed) > mark.calls && Unfinished(connection))
        seen.unfinished = true;
    }
  }
  return seen;
}


void ReleaseWireNotes() {
  WireJournal& journal = Journal();
  std::lock_guard<std::mutex> words(journal.lock);
  for (WireNote& note : journal.notes) std::string().swap(note.words);
}

}  // namespace talvane
