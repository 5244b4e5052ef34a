// The keys the poll reads, and where each one's value goes: one table that the reply
// parser and the poll's store both walk, so that a field is added in one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "host/types.h"
#include "lirvo/records.h"

// The keys read, in the order the poll writes their fields.
enum ReplyKey : int {
  KeyFile,
  KeyTotalTime,  // the song's length (currentsong), not:
  KeyPosition,   // elapsed:total (status)
  KeyTitle,
  KeyArtist,
  KeyGenre,
  KeyAlbum,
  KeyDate,
  KeyVolume,
  KeyAudio,
  KeyBitrate,
  KeyTrack,
  KeyState,
  KeySongId,   // the current song, as the status reply names it
  KeyId,       // the song the current-song reply describes
  KeyStation,  // a stream's station
  kReplyKeyCount
};

// Which of the poll's two replies a key is read from; a line of the other is not its.
enum class ReplyOf { Status, CurrentSong };

// A key: the name before the colon, the reply it belongs to, and the field of the
// tracker's record it fills with what the record shows when the replies lack the key (a
// number the server no longer sends is not carried over). A key that fills no field is
// read by the poll itself: the state, the two song ids, the station.
struct ReplyKeyRow {
  ReplyKey key;
  std::string_view name;
  ReplyOf reply;
  const WideChar* TrackInfo::*text;
  const WideChar* missingText;
  std::int32_t TrackInfo::*number;
  std::int32_t missingNumber;
};

// Adding a field: a name in ReplyKey and its row here, in ReplyKey's order. The record's
// layout is the tracker's contract (lirvo/records.h): a field can only be one that the
// tracker's TrackInfo gives a place and lists in kTrackTextFields or kTrackNumberFields.
inline constexpr ReplyKeyRow kReplyKeys[] = {
    {KeyFile, "file", ReplyOf::CurrentSong, &TrackInfo::fileName, WIDE_TEXT(""), nullptr, 0},
    {KeyTotalTime, "Time", ReplyOf::CurrentSong, nullptr, nullptr, &TrackInfo::totalTime, 0},
    {KeyPosition, "time", ReplyOf::Status, nullptr, nullptr, &TrackInfo::position, 0},
    {KeyTitle, "Title", ReplyOf::CurrentSong, &TrackInfo::title, WIDE_TEXT("Unknown track"), nullptr, 0},
    {KeyArtist, "Artist", ReplyOf::CurrentSong, &TrackInfo::artist, WIDE_TEXT("Unknown artist"), nullptr, 0},
    {KeyGenre, "Genre", ReplyOf::CurrentSong, &TrackInfo::genre, WIDE_TEXT("Unknown genre"), nullptr, 0},
    {KeyAlbum, "Album", ReplyOf::CurrentSong, &TrackInfo::album, WIDE_TEXT("Unknown album"), nullptr, 0},
    {KeyDate, "Date", ReplyOf::CurrentSong, &TrackInfo::year, WIDE_TEXT("Unknown year"), nullptr, 0},
    // The server's own word for a volume it does not know (it has no mixer) is -1.
    {KeyVolume, "volume", ReplyOf::Status, nullptr, nullptr, &TrackInfo::volume, -1},
    {KeyAudio, "audio", ReplyOf::Status, nullptr, nullptr, &TrackInfo::sampleRate, 0},
    {KeyBitrate, "bitrate", ReplyOf::Status, nullptr, nullptr, &TrackInfo::bitrate, 0},
    {KeyTrack, "Track", ReplyOf::CurrentSong, nullptr, nullptr, &TrackInfo::trackNumber, 0},
    {KeyState, "state", ReplyOf::Status, nullptr, nullptr, nullptr, 0},
    {KeySongId, "songid", ReplyOf::Status, nullptr, nullptr, nullptr, 0},
    {KeyId, "Id", ReplyOf::CurrentSong, nullptr, nullptr, nullptr, 0},
    {KeyStation, "Name", ReplyOf::CurrentSong, nullptr, nullptr, nullptr, 0},
};

namespace reply_keys_check {

constexpr bool InKeyOrder() {
  if (std::size(kReplyKeys) != kReplyKeyCount) return false;
  for (std::size_t i = 0; i < std::size(kReplyKeys); ++i) {
    if (kReplyKeys[i].key != static_cast<ReplyKey>(i) || kReplyKeys[i].name.empty()) return false;
    if (kReplyKeys[i].text != nullptr && kReplyKeys[i].missingText == nullptr) return false;
  }
  return true;
}

// Every field a player fills is filled by exactly one key, but the server's version,
// which comes from the greeting.
constexpr bool EveryFieldOnce() {
  for (const TrackTextField& field : kTrackTextFields) {
    int rows = 0;
    for (const ReplyKeyRow& row : kReplyKeys) rows += row.text == field.member ? 1 : 0;
    if (rows != (field.member == &TrackInfo::playerVersion ? 0 : 1)) return false;
  }
  for (const TrackNumberField& field : kTrackNumberFields) {
    int rows = 0;
    for (const ReplyKeyRow& row : kReplyKeys) rows += row.number == field.member ? 1 : 0;
    if (rows != 1) return false;
  }
  return true;
}

// And the other way: every field a key fills is one the record's tables list, which the
// hand-over, the tracker's copy and the release walk.
constexpr bool EveryRowsFieldListed() {
  for (const ReplyKeyRow& row : kReplyKeys) {
    int listed = 0;
    for (const TrackTextField& field : kTrackTextFields) listed += row.text != nullptr && field.member == row.text;
    for (const TrackNumberField& field : kTrackNumberFields) listed += row.number != nullptr && field.member == row.number;
    if (listed != (row.text != nullptr) + (row.number != nullptr)) return false;
  }
  return true;
}

}  // namespace reply_keys_check

static_assert(reply_keys_check::InKeyOrder(), "one row of kReplyKeys for each ReplyKey, in its order");
static_assert(reply_keys_check::EveryFieldOnce(), "each field of the record is filled by exactly one key");
static_assert(reply_keys_check::EveryRowsFieldListed(), "each key's field is in kTrackTextFields or kTrackNumberFields");
