// The status poll: one exchange with the server, parsed into the plug-in's state.
#pragma once

#include <cstdint>

#include "mpd/play_state.h"
#include "tracker/records.h"

// Outputs of the poll, guarded by connectionLock.
extern TrackInfo snapshot;
extern std::int32_t playState;
extern char versionKept[16];

// A reply fails the poll when no byte of it comes within this time, or when it has not
// ended this long after the poll began waiting for it.
inline constexpr std::int32_t kReceiveTimeoutSeconds = 5;
// How many times a poll asks for the status and the current song when the song changes
// between the two requests, before it gives up.
inline constexpr int kMaxSongAttempts = 3;

// Requires connectionLock and an installed connection. 0 on success; 1, after starting
// ReconnectThread and changing nothing, when a receive failed, a reply did not end in
// time, the server refused the status or current-song request, or the song kept changing
// between the two. Until the reconnect has replaced the connection, every poll answers 1
// at once.
int PollServer();

// Who owns the snapshot's seven texts. The poll makes them; the tracker owns those it
// was handed and releases them itself; the plug-in releases the others when a poll
// replaces them or at unload.

// Copies the thirteen fields the poll writes into the tracker's record, which from then
// on owns the seven texts. Requires connectionLock.
void HandSnapshotTo(TrackInfo& info);
// Releases the snapshot's texts unless the tracker owns them, and forgets them.
// Requires connectionLock.
void ReleaseSnapshotTexts();
