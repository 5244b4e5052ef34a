// Arbitrary bytes as reply text for the parser, with the properties every result has.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "lirvo/records.h"
#include "mpd/reply_parser.h"
#include "mpd/stream_tags.h"

namespace {

void Require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

bool IsContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The spellings by key, as a server writes them; a key left without one fails to compile.
constexpr auto kSpellings = std::to_array<const char*>({"file:", "Time:", "time:", "Title:", "Artist:", "Genre:",
                                                         "Album:", "Date:", "volume:", "audio:", "bitrate:",
                                                         "Track:", "state:", "songid:", "Id:", "Name:"});
static_assert(kSpellings.size() == kReplyKeyCount, "a spelling for each key");

bool AtLineStart(const char* at, const char* text) { return at == text || at[-1] == '\n'; }

// Whether `spelling` stands at a line start right before `value`, with one byte passed
// over between them (or none, when the spelling ends the text).
bool FollowsLineStartSpelling(const ReplyValue& value, const char* spelling, const char* text,
                              std::size_t length) {
  const std::size_t spellingLength = std::strlen(spelling);
  for (std::size_t passedOver : {std::size_t{1}, std::size_t{0}}) {
    if (passedOver == 0 && value.data != text + length) continue;
    if (static_cast<std::size_t>(value.data - text) < spellingLength + passedOver) continue;
    const char* key = value.data - passedOver - spellingLength;
    if (std::memcmp(key, spelling, spellingLength) == 0 && AtLineStart(key, text)) return true;
  }
  return false;
}

// A found value is a view into one line of the text, at most kMaxValueBytes long; when
// the line goes on beyond it (its CR LF or LF aside), it was cut by at most three bytes at a character boundary.
void CheckValue(const ReplyValue& value, const char* text, std::size_t length) {
  if (!value.found) return;
  Require(value.data >= text && value.data <= text + length, "value begins inside the text");
  Require(value.length <= kMaxValueBytes, "value within the limit");
  Require(value.data + value.length <= text + length, "value ends inside the text");
  Require(std::memchr(value.data, '\n', value.length) == nullptr, "value within one line");
  const char* end = value.data + value.length;
  // A carriage return just before the line feed, or at the text's end, is part of the
  // line end, not of the value.
  const bool lineEnd =
      end < text + length && (*end == '\n' || (*end == '\r' && (end + 1 == text + length || end[1] == '\n')));
  if (end < text + length && !lineEnd) {
    Require(value.length + 3 >= kMaxValueBytes, "cut by at most three bytes");
    Require(!IsContinuation(*end) || value.length == kMaxValueBytes, "cut at a character boundary");
  }
  const char* wholeEnd = value.data + value.wholeLength;
  Require(value.wholeLength >= value.length && wholeEnd <= text + length, "the whole value inside the text");
  Require(std::memchr(value.data, '\n', value.wholeLength) == nullptr, "the whole value within one line");
  Require(value.length == CutAtCharacterBoundary(value.data, value.wholeLength, kMaxValueBytes),
          "the value is its whole value cut");
  ParseNumber(value);
}

bool SameValue(const ReplyValue& a, const ReplyValue& b) {
  return a.found == b.found && a.data == b.data && a.length == b.length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const ParsedReplies replies = ParseReplies(text, size);
  // The text ends at its first NUL: every value lies before it.
  const void* nul = std::memchr(text, '\0', size);
  const std::size_t textLength = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : size;
  CheckValue(replies.Greeting(), text, textLength);
  if (replies.Greeting().found) {
    const char* line = replies.Greeting().data - 7;
    Require(line >= text && std::memcmp(line, "OK MPD ", 7) == 0 && AtLineStart(line, text),
            "greeting after a line start OK MPD");
  }
  for (int key = 0; key < kReplyKeyCount; ++key) {
    const ReplyValue value = replies.Key(static_cast<ReplyKey>(key));
    CheckValue(value, text, textLength);
    Require(replies.Has(static_cast<ReplyKey>(key)) == value.found, "found as the value says");
    Require(replies.Number(static_cast<ReplyKey>(key)) == ParseNumber(value), "a key's number is its value's");
    if (value.found) {
      Require(FollowsLineStartSpelling(value, kSpellings[key], text, textLength), "key at a line start");
    }
  }

  // What a song shows is made of its values: views into one line each, cut as values
  // are. A song that is no stream shows them as the parser found them.
  const SongTags tags{replies.Key(KeyFile), replies.Key(KeyArtist), replies.Key(KeyTitle), replies.Key(KeyAlbum),
                      replies.Key(KeyStation)};
  const ShownTexts shown = ShowSongTexts(tags);
  for (const ReplyValue* value : {&shown.artist, &shown.title, &shown.album}) {
    if (!value->found) continue;
    Require(value->data >= text && value->data + value->wholeLength <= text + textLength, "a shown text inside the text");
    Require(std::memchr(value->data, '\n', value->wholeLength) == nullptr, "a shown text within one line");
    Require(value->length == CutAtCharacterBoundary(value->data, value->wholeLength, kMaxValueBytes),
            "a shown text cut as values are");
  }
  if (!IsStreamLocation(std::string_view(tags.file.data, tags.file.wholeLength))) {
    Require(SameValue(shown.artist, tags.artist) && SameValue(shown.title, tags.title) &&
                SameValue(shown.album, tags.album),
            "a song that is no stream shows its values");
  }

  for (std::int32_t previous = PlayStateNone; previous <= PlayStateUnknown; ++previous) {
    const std::int32_t next = NextPlayState(replies, previous);
    Require(next >= PlayStateNone && next <= PlayStateUnknown, "a play state");
    if (!replies.Key(KeyState).found) {
      Require(next == (previous == PlayStateNone ? PlayStateUnknown : previous), "no state line");
    }
  }

  for (const bool greeting : {false, true}) {
    std::size_t from = 0;
    while (from < size) {
      const std::size_t end = FindReplyEnd(text, size, from, greeting);
      if (end == 0) break;
      Require(end > from && end <= size && text[end - 1] == '\n', "a reply ends after a line feed");
      from = end;
    }
  }

  // Scanning the text as it would arrive, in two pieces and reply by reply, finds the
  // reply ends that reading it whole finds.
  {
    const std::size_t split = size == 0 ? 0 : data[size - 1] % (size + 1);
    ReplyScanner scanner;
    std::size_t from = 0;
    for (const std::size_t held : {split, size}) {
      for (std::size_t end; (end = scanner.ScanToReplyEnd(text, held, false)) != 0; from = end) {
        Require(end == FindReplyEnd(text, size, from, false), "scanning in pieces finds the ends reading whole finds");
      }
    }
    Require(FindReplyEnd(text, size, from, false) == 0, "scanning in pieces finds every end");
  }

  const std::size_t limit = size == 0 ? 0 : data[0] % (size + 1);
  const std::size_t cut = CutAtCharacterBoundary(text, size, limit);
  Require(cut <= limit && cut <= size, "cut within the limit");
  Require(size <= limit ? cut == size : cut + 3 >= limit, "cut by at most three bytes");
  Require(size <= limit || cut == limit || !IsContinuation(text[cut]), "cut at a character boundary");
  return 0;
}
