// The now-playing tracker's interface, as host/ is the host's: what a player and the
// tracker exchange (the registration, the track record with the table of the fields a
// player fills, the play states, the command codes the tracker sends and the handlers'
// answers). A tracker needs nothing else of the player, and a player nothing else of the
// tracker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "host/types.h"

// Every handler answers a 32-bit signed integer and ignores the arguments it does not use.
using PlayerHandler = std::int32_t (*)(std::uintptr_t first, std::int32_t second);

// Handed to the tracker's registration operation; valid only during that call.
struct PlayerRegistration {
  const char* name;
  std::uint32_t flags;
  std::uint8_t reserved[12];
  PlayerHandler init;
  PlayerHandler deinit;
  PlayerHandler check;
  PlayerHandler status;
  PlayerHandler getName;
  PlayerHandler info;
  PlayerHandler command;
  const char* homePage;
  const WideChar* notes;
};
static_assert(sizeof(PlayerRegistration) == 96);
static_assert(offsetof(PlayerRegistration, name) == 0);
static_assert(offsetof(PlayerRegistration, flags) == 8);
static_assert(offsetof(PlayerRegistration, reserved) == 12);
static_assert(offsetof(PlayerRegistration, init) == 24);
static_assert(offsetof(PlayerRegistration, deinit) == 32);
static_assert(offsetof(PlayerRegistration, check) == 40);
static_assert(offsetof(PlayerRegistration, status) == 48);
static_assert(offsetof(PlayerRegistration, getName) == 56);
static_assert(offsetof(PlayerRegistration, info) == 64);
static_assert(offsetof(PlayerRegistration, command) == 72);
static_assert(offsetof(PlayerRegistration, homePage) == 80);
static_assert(offsetof(PlayerRegistration, notes) == 88);

// The track record the tracker owns and a player fills. Little-endian, 64-bit.
struct TrackInfo {
  const WideChar* artist;
  const WideChar* title;
  const WideChar* album;
  const WideChar* genre;
  std::uint8_t trackerOwned32[8];
  const WideChar* year;
  const WideChar* fileName;
  std::int32_t bitrate;
  std::int32_t sampleRate;
  std::uint8_t trackerOwned64[4];
  std::int32_t trackNumber;
  std::int32_t totalTime;
  std::int32_t position;
  std::uint8_t trackerOwned80[80];
  const WideChar* playerVersion;
  std::uint8_t trackerOwned168[16];
  std::int32_t volume;
  // Beyond the fields a player writes, the record is the tracker's.
  std::uint8_t trackerOwned188[68];
};
static_assert(sizeof(TrackInfo) == 256);
static_assert(offsetof(TrackInfo, artist) == 0);
static_assert(offsetof(TrackInfo, title) == 8);
static_assert(offsetof(TrackInfo, album) == 16);
static_assert(offsetof(TrackInfo, genre) == 24);
static_assert(offsetof(TrackInfo, trackerOwned32) == 32);
static_assert(offsetof(TrackInfo, year) == 40);
static_assert(offsetof(TrackInfo, fileName) == 48);
static_assert(offsetof(TrackInfo, bitrate) == 56);
static_assert(offsetof(TrackInfo, sampleRate) == 60);
static_assert(offsetof(TrackInfo, trackerOwned64) == 64);
static_assert(offsetof(TrackInfo, trackNumber) == 68);
static_assert(offsetof(TrackInfo, totalTime) == 72);
static_assert(offsetof(TrackInfo, position) == 76);
static_assert(offsetof(TrackInfo, trackerOwned80) == 80);
static_assert(offsetof(TrackInfo, playerVersion) == 160);
static_assert(offsetof(TrackInfo, trackerOwned168) == 168);
static_assert(offsetof(TrackInfo, volume) == 184);
static_assert(offsetof(TrackInfo, trackerOwned188) == 188);

// The fields of TrackInfo that a player fills, in the order a report lists them. Every
// place that walks the fields (the player's hand-over and release, the tracker's copy,
// a report) walks these tables, so that a field is added in one row.
struct TrackTextField {
  const char* name;
  const WideChar* TrackInfo::*member;
};
struct TrackNumberField {
  const char* name;
  std::int32_t TrackInfo::*member;
};
inline constexpr TrackTextField kTrackTextFields[] = {
    {"artist", &TrackInfo::artist}, {"title", &TrackInfo::title},       {"album", &TrackInfo::album},
    {"genre", &TrackInfo::genre},   {"year", &TrackInfo::year},         {"fileName", &TrackInfo::fileName},
    {"playerVersion", &TrackInfo::playerVersion},
};
inline constexpr TrackNumberField kTrackNumberFields[] = {
    {"bitrate", &TrackInfo::bitrate},     {"sampleRate", &TrackInfo::sampleRate}, {"trackNumber", &TrackInfo::trackNumber},
    {"totalTime", &TrackInfo::totalTime}, {"position", &TrackInfo::position},     {"volume", &TrackInfo::volume},
};

// Whether a fileName names a stream (internet radio) rather than a file: a URL, that is
// a scheme and then "://". A player shows a stream's station where its song has no tags,
// and a stream has no length while it plays. A file: URL names a local file. The player
// and whoever shows the record read fileName by this one rule.
constexpr bool IsStreamLocation(std::string_view fileName) {
  const std::size_t schemeEnd = fileName.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return false;
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A scheme is a letter, then letters, digits, "+", "-" and "."; a path such as
  // "live/a://b" is none.
  if (!isLetter(fileName[0])) return false;
  for (const char c : fileName.substr(1, schemeEnd - 1)) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  const std::string_view scheme = fileName.substr(0, schemeEnd);
  // Schemes are case-insensitive.
  constexpr std::string_view kFileScheme = "file";
  if (scheme.size() != kFileScheme.size()) return true;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if ((scheme[i] | 0x20) != kFileScheme[i]) return true;
  }
  return false;
}

// The play state the status handler answers.
enum PlayState : std::int32_t {
  PlayStateNone = 0,  // nothing known yet
  PlayStatePlaying = 1,
  PlayStatePaused = 2,
  PlayStateStopped = 3,
  PlayStateUnknown = 4,  // the player answered, but did not say
};

// The codes the tracker passes to the command handler.
enum CommandCode : std::int32_t {
  CommandPrevious = 1,
  CommandPlayPause = 2,  // resumes what is paused, plays anything else
  CommandPause = 3,
  CommandStop = 4,
  CommandNext = 5,
};
// Every code the tracker sends; a player answers any other with 0 and sends nothing. A
// player's table of what it does for each code, and a host's table of the commands it
// offers, are checked against this list at compile time.
inline constexpr CommandCode kTrackerCommandCodes[] = {CommandPrevious, CommandPlayPause, CommandPause,
                                                       CommandStop, CommandNext};

// Whether `rows` has exactly one row for each code the tracker sends, for a table whose
// rows have a `code` member: a static_assert on it fails the build for a row forgotten,
// doubled or left over.
template <class Row, std::size_t count>
constexpr bool CoversTrackerCommands(const Row (&rows)[count]) {
  if (count != std::size(kTrackerCommandCodes)) return false;
  for (CommandCode code : kTrackerCommandCodes) {
    std::size_t found = 0;
    for (const Row& row : rows) found += row.code == code ? 1 : 0;
    if (found != 1) return false;
  }
  return true;
}

// The handlers' answers that are not a state or a flag.
inline constexpr std::int32_t kNotConnected = 0;   // check, status and info without a connection
inline constexpr std::int32_t kConnected = 1;      // check: the player's server greeted it
inline constexpr std::int32_t kCheckFailed = 3;    // check: the player's poll failed
inline constexpr std::int32_t kRequestFailed = -1;  // status and info: the player's poll failed
inline constexpr std::int32_t kInfoDelivered = 0;  // info: the record's fields were written
inline constexpr std::int32_t kDone = 0;           // init, deinit, name and command: always

inline constexpr const char* kPlayerService = "Lirvo/Player";
inline constexpr EventValue kRegisterPlayerOperation = 1;
