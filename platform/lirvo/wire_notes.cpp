// The notes of the wire: what each connection's lines showed, judged by the rules the
// plug-in's reply scanner reads them by, in a journal that a reader asks about its own
// call.
#include "platform/lirvo/wire_notes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/talvane/host_tables.h"
#include "wire/lines.h"

namespace lirvo {
namespace {

// What the notes of the wire note beyond plain traffic. Noted only when it happens, so
// the exchanges that go well pay nothing for it.
enum class WireEvent { NotMpd, TooLarge, Cut, NoAnswer, ErrorLine, Unfinished, NulByte, OutOfStep };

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

WireJournal& Journal() { return talvane::NeverDestroyed<WireJournal>(); }

std::atomic<std::uint64_t> lastNote{0};
// Receives and sends made; a connection keeps the count of its last use, so that a reader
// can tell the connections used since its mark.
std::atomic<std::uint64_t> wireUses{0};

// What the runtime hands back, a connection's or a buffer's, goes through one release.
struct Watched {
  virtual ~Watched() = default;
};

struct ConnectionNotes : Watched {
  // The first line has been judged: a greeting, or the word of something else.
  bool firstLineJudged = false;
  // Replies owed: the greeting, then one for each request line sent, less each reply
  // that ended (a line "OK", or one beginning "ACK"). Atomic because a reader of the wire
  // may look while another thread sends.
  std::atomic<int> owed{1};
  // Bytes of a line whose end has not come yet.
  std::atomic<bool> partial{false};
  std::atomic<std::uint64_t> lastUse{0};
  // The request lines sent, and which of them ask for the status: bit i % 64 for the
  // i-th. Written by the sender (one at a time: a plug-in sends and receives under one
  // lock of its own), read by the receive that judges their replies.
  std::atomic<std::uint64_t> requestsSent{0};
  std::atomic<std::uint64_t> statusRequests{0};
  // Kept by the receives alone: the requests whose replies have ended, whether the reply
  // being read has had its "state:" line, whether a NUL byte and bytes that no request
  // asked for were noted, and the note of the last error line while no reply has ended
  // after it.
  std::uint64_t requestsAnswered = 0;
  bool stateSeen = false;
  // Bytes of the reply being read have come (a line of it, or part of one): a wait that
  // then runs out is a reply that did not end, not a server that did not answer.
  bool replyBegun = false;
  bool nulNoted = false;
  bool unaskedNoted = false;
  std::uint64_t lastRefusal = 0;
};

struct BufferNotes : Watched {
  explicit BufferNotes(ConnectionNotes* of) : connection(of) {}
  ConnectionNotes* connection;
  // The bytes held before this offset are whole lines that have been judged; those from
  // there to `searched` are the start of a line, with no line feed among them.
  std::size_t judged = 0;
  std::size_t searched = 0;
  // The caller dropped the start of a line: its rest is no line of its own.
  bool lineStartDropped = false;
};

// The connections whose handles are open, for a reader to tell which of those it used
// still owe a reply.
struct OpenConnections {
  std::mutex lock;
  std::unordered_set<const ConnectionNotes*> open;
};

OpenConnections& Open() { return talvane::NeverDestroyed<OpenConnections>(); }

// A server's line is quoted to the user; one that runs on is cut at a character.
constexpr std::size_t kLongestWords = 200;

std::string Words(const char* line, std::size_t length) {
  length = wire::WithoutCarriageReturn(line, length);
  return std::string(line, talvane::CutAtCharacter(line, length, kLongestWords));
}

// Returns the note's sequence number.
std::uint64_t Note(WireEvent event, std::string words = {}) {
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

// A later reply ended after the error line noted as `sequence`.
void NoteAnswered(std::uint64_t sequence) {
  WireJournal& journal = Journal();
  std::lock_guard<std::mutex> hold(journal.lock);
  WireNote& note = journal.notes[sequence % std::size(journal.notes)];
  if (note.sequence == sequence) note.answered = true;
}

// Whether the reply being read answers a request for the status. A reply that no request
// is owed, or one to a request whose bit a later one has since taken, is not judged.
bool AnswersStatus(const ConnectionNotes* connection) {
  constexpr std::uint64_t kBits = 64;
  const std::uint64_t sent = connection->requestsSent.load(std::memory_order_acquire);
  const std::uint64_t index = connection->requestsAnswered;
  if (index >= sent || sent - index > kBits) return false;
  return (connection->statusRequests.load(std::memory_order_relaxed) >> (index % kBits) & 1) != 0;
}

// The end of a reply, an error line's when one is given. The error line that came before
// it is answered: the exchange went on past it.
void ReplyEnded(ConnectionNotes* connection, const std::string_view* errorLine = nullptr) {
  if (connection->lastRefusal != 0) NoteAnswered(std::exchange(connection->lastRefusal, 0));
  const bool owed = connection->owed.load(std::memory_order_relaxed) > 0;
  if (errorLine != nullptr) {
    connection->lastRefusal = Note(WireEvent::ErrorLine, Words(errorLine->data(), errorLine->size()));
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
void JudgeFirstLine(ConnectionNotes* connection, const char* begin, std::size_t length, bool whole) {
  const std::string_view line(begin, length);
  if (wire::MayBeGreeting(line) && !whole) return;  // may yet be one
  connection->firstLineJudged = true;
  if (connection->owed.load(std::memory_order_relaxed) > 0) connection->owed.fetch_sub(1, std::memory_order_relaxed);
  if (!wire::IsGreeting(line)) Note(WireEvent::NotMpd, Words(begin, length));
}

// By its start alone, and with a carriage return before its line feed as part of its
// end, as the plug-in's reply scanner reads a line.
void JudgeLine(ConnectionNotes* connection, const char* begin, std::size_t length) {
  const std::string_view line = wire::Line(begin, length);
  if (wire::EndsReply(line)) {
    ReplyEnded(connection);
  } else if (wire::IsErrorLine(line)) {
    ReplyEnded(connection, &line);
  } else {
    if (wire::IsStateLine(line)) connection->stateSeen = true;
    connection->replyBegun = true;
  }
}

// A line (or the start of one) begins when no reply is owed: no request asked for it.
// Noted once, since the poll that meets it gives the connection up.
void JudgeUnasked(ConnectionNotes* connection) {
  if (connection->unaskedNoted || connection->owed.load(std::memory_order_relaxed) > 0) return;
  connection->unaskedNoted = true;
  Note(WireEvent::OutOfStep, "bytes that no request asked for");
}

// Whether a reply is still owed on the connection, or a line of one has not ended.
bool Unfinished(const ConnectionNotes* connection) {
  return connection->owed.load(std::memory_order_relaxed) > 0 || connection->partial.load(std::memory_order_relaxed);
}

void* Opened() {
  auto* connection = new ConnectionNotes;
  OpenConnections& connections = Open();
  std::lock_guard<std::mutex> hold(connections.lock);
  connections.open.insert(connection);
  return connection;
}

void* BufferMade(void* connection) { return new BufferNotes(static_cast<ConnectionNotes*>(connection)); }

void Used(void* watched) {
  auto* connection = static_cast<ConnectionNotes*>(watched);
  connection->lastUse.store(wireUses.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Consumed(void* watched, std::size_t consumed, std::size_t held) {
  auto* buffer = static_cast<BufferNotes*>(watched);
  if (consumed > buffer->judged && buffer->judged < held) buffer->lineStartDropped = true;
  buffer->judged -= std::min(consumed, buffer->judged);
  buffer->searched -= std::min(consumed, buffer->searched);
}

// One pass over the bytes that the last receive brought: the lines they completed, and
// a NUL byte among them, which no server of the protocol sends.
void Received(void* watchedConnection, void* watchedBuffer, const char* bytes, std::size_t held, std::size_t count) {
  auto* connection = static_cast<ConnectionNotes*>(watchedConnection);
  auto* buffer = static_cast<BufferNotes*>(watchedBuffer);
  const char* end = bytes + held;
  if (!connection->nulNoted && std::memchr(end - count, '\0', count) != nullptr) {
    connection->nulNoted = true;
    Note(WireEvent::NulByte);
  }
  const char* line = bytes + buffer->judged;
  // The bytes of the unfinished line that were looked at before hold no line feed, so a
  // long line that comes in many pieces is looked at once.
  const char* from = std::max<const char*>(line, bytes + buffer->searched);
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
  buffer->judged = static_cast<std::size_t>(line - bytes);
  buffer->searched = held;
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

// Each line sent is a request whose reply is owed, whether or not the bytes then go out;
// which request it is counts for the judging of its reply.
void Sending(void* watched, const char* bytes, std::size_t length) {
  auto* connection = static_cast<ConnectionNotes*>(watched);
  int lines = 0;
  const char* end = bytes + length;
  for (const char* line = bytes; line < end;) {
    const char* feed = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (feed == nullptr) break;
    const std::uint64_t index = connection->requestsSent.load(std::memory_order_relaxed);
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    if (std::string_view(line, static_cast<std::size_t>(feed - line)) == "status") {
      connection->statusRequests.fetch_or(bit, std::memory_order_relaxed);
    } else {
      connection->statusRequests.fetch_and(~bit, std::memory_order_relaxed);
    }
    connection->requestsSent.store(index + 1, std::memory_order_release);
    ++lines;
    line = feed + 1;
  }
  connection->owed.fetch_add(lines, std::memory_order_relaxed);
}

void Ended(void* watched, talvane::ConnectionEnd how) {
  switch (how) {
    case talvane::ConnectionEnd::WaitRanOut:
      // A wait that ran out inside a reply is a reply that has not ended, which the
      // connection tells when it is closed or read.
      if (!static_cast<ConnectionNotes*>(watched)->replyBegun) Note(WireEvent::NoAnswer);
      return;
    case talvane::ConnectionEnd::Cut: Note(WireEvent::Cut); return;
    case talvane::ConnectionEnd::TooLarge: Note(WireEvent::TooLarge); return;
  }
}

void Closed(void* watched) {
  auto* connection = static_cast<ConnectionNotes*>(watched);
  // Closed while a reply was still owed: whoever reads the wire after this close must
  // still learn that the reply never ended. Noted before the connection leaves the open
  // set, so that a reader who no longer finds it there finds the note (WireSeenSince).
  if (connection->lastUse.load(std::memory_order_relaxed) != 0 && Unfinished(connection)) Note(WireEvent::Unfinished);
  OpenConnections& connections = Open();
  std::lock_guard<std::mutex> hold(connections.lock);
  connections.open.erase(connection);
}

void Released(void* watched) { delete static_cast<Watched*>(watched); }

// Forgets the servers' words that the journal holds, and the room of the set of open
// connections once none is left in it, as the runtime lets go of its handle table.
void Unloaded() {
  {
    WireJournal& journal = Journal();
    std::lock_guard<std::mutex> words(journal.lock);
    for (WireNote& note : journal.notes) std::string().swap(note.words);
  }
  OpenConnections& connections = Open();
  std::lock_guard<std::mutex> hold(connections.lock);
  if (connections.open.empty()) std::unordered_set<const ConnectionNotes*>().swap(connections.open);
}

constexpr talvane::ConnectionWatch kWatch = {Opened, BufferMade, Used,   Consumed, Received,
                                             Sending, Ended,     Closed, Released, Unloaded};

// Before main, so that no connection the process makes goes unwatched.
[[maybe_unused]] const bool watching = (talvane::WatchConnections(&kWatch), true);

}  // namespace

const talvane::ConnectionWatch& WireWatch() { return kWatch; }

WireMark MarkWire() {
  return {lastNote.load(std::memory_order_acquire), wireUses.load(std::memory_order_relaxed)};
}

bool WireEventsSince(WireMark mark) { return lastNote.load(std::memory_order_acquire) != mark.event; }

WireSeen WireSeenSince(WireMark mark) {
  WireSeen seen;
  seen.exchanged = wireUses.load(std::memory_order_relaxed) != mark.calls;
  // The open connections before the journal: a connection closed in between has noted
  // what it still owed before it left the set, so it is seen in one or the other.
  if (seen.exchanged) {
    OpenConnections& connections = Open();
    std::lock_guard<std::mutex> hold(connections.lock);
    for (const ConnectionNotes* connection : connections.open) {
      if (connection->lastUse.load(std::memory_order_relaxed) > mark.calls && Unfinished(connection))
        seen.unfinished = true;
    }
  }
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
  return seen;
}

}  // namespace lirvo
