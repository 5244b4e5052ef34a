// The keys as the server spells them at the start of a line, and the reply each comes
// in: written out again rather than taken from kReplyKeys, so that the tests that read
// replies with them catch a row of that table with a wrong name or reply. One row for
// each ReplyKey, in its order, so that a key left without its row fails to compile.
#pragma once

#include <cstddef>
#include <iterator>

#include "mpd/reply_keys.h"

namespace reply_spellings {

struct Spelling {
  ReplyKey key;
  const char* name;  // with its colon
  ReplyOf reply;
};

inline constexpr Spelling kSpellings[] = {
    {KeyFile, "file:", ReplyOf::CurrentSong},
    {KeyTotalTime, "Time:", ReplyOf::CurrentSong},
    {KeyPosition, "time:", ReplyOf::Status},
    {KeyTitle, "Title:", ReplyOf::CurrentSong},
    {KeyArtist, "Artist:", ReplyOf::CurrentSong},
    {KeyGenre, "Genre:", ReplyOf::CurrentSong},
    {KeyAlbum, "Album:", ReplyOf::CurrentSong},
    {KeyDate, "Date:", ReplyOf::CurrentSong},
    {KeyVolume, "volume:", ReplyOf::Status},
    {KeyAudio, "audio:", ReplyOf::Status},
    {KeyBitrate, "bitrate:", ReplyOf::Status},
    {KeyTrack, "Track:", ReplyOf::CurrentSong},
    {KeyState, "state:", ReplyOf::Status},
    {KeySongId, "songid:", ReplyOf::Status},
    {KeyId, "Id:", ReplyOf::CurrentSong},
    {KeyStation, "Name:", ReplyOf::CurrentSong},
};

constexpr bool InKeyOrder() {
  if (std::size(kSpellings) != kReplyKeyCount) return false;
  for (std::size_t i = 0; i < std::size(kSpellings); ++i) {
    if (kSpellings[i].key != static_cast<ReplyKey>(i)) return false;
  }
  return true;
}
static_assert(InKeyOrder(), "one spelling for each ReplyKey, in its order");

}  // namespace reply_spellings
