// The status poll: one exchange with the server, parsed into the plug-in's state.
#pragma once

#include <cstdint>

#include "mpd/play_state.h"
#include "mpd/track_info.h"

// Outputs of the poll, guarded by connectionLock.
extern TrackInfo snapshot;
extern std::int32_t playState;
extern char versionKept[16];
// Whether the seven texts in snapshot have been handed to the tracker, which then owns
// them. Texts not handed over are released when the next poll replaces them.
extern bool snapshotHandedOver;

inline constexpr std::int32_t kReceiveTimeoutSeconds = 5;
// A reply that needs more receives than this is taken as a server that does not answer.
inline constexpr int kMaxReceivesPerReply = 64;

// Requires connectionLock and an installed connection. 0 on success; 1 when a receive
// failed or a reply did not end, after starting ReconnectThread and changing nothing.
int PollServer();

// Releases the snapshot's texts unless the tracker owns them. Requires connectionLock.
void ReleaseSnapshotTexts();
