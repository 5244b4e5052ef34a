// The status poll: one exchange with the server, parsed into the plug-in's state.
#pragma once

#include <cstdint>

#include "mpd/play_state.h"
#include "tracker/records.h"

// Outputs of the poll, guarded by connectionLock.
extern TrackInfo snapshot;
extern std::int32_t playState;
extern char versionKept[16];

inline constexpr std::int32_t kReceiveTimeoutSeconds = 5;
// A reply that needs more receives than this is taken as a server that does not answer.
inline constexpr int kMaxReceivesPerReply = 64;

// Requires connectionLock and an installed connection. 0 on success; 1 when a receive
// failed or a reply did not end, after starting ReconnectThread and changing nothing.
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
