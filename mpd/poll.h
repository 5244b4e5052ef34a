// The status poll: one exchange with the server, parsed into the plug-in's state.
#pragma once

#include <chrono>
#include <cstdint>

#include "lirvo/records.h"

// Outputs of the poll, guarded by connectionLock.
extern TrackInfo snapshot;
extern std::int32_t playState;
extern char versionKept[16];

// The whole exchange of one poll (the greeting, the replies owed to commands, the
// password, every ask of the status and the current song) ends within this time of its
// first wait, or the poll fails. Time in which the program itself did not run (a receive
// that came back far past its wait, a clock that jumped between two receives) is not
// counted.
inline constexpr std::chrono::seconds kPollTimeout{5};
// How many times in all a poll asks for the status and the current song when the two
// replies do not speak of one song, before it gives up.
inline constexpr int kMaxSongAttempts = 3;

// Requires connectionLock and an installed connection. 0 on success; 1, changing
// nothing of the poll's outputs, when a receive failed or brought nothing, the poll's
// time ran out, the first line was no MPD greeting, a reply held a NUL byte, the server
// refused the status or current-song request, the replies were out of step with the
// requests (a status reply without a state, bytes before the poll's first request
// beyond the replies owed to commands, lines after the current song), or the two
// replies never spoke of one song. A failed poll starts
// ReconnectThread, and until that has replaced the connection every poll answers 1 at
// once; when the thread cannot be started, it closes the connection instead, so that
// the next call starts a new attempt.
int PollServer();

// Who owns the snapshot's texts. The poll makes them; the tracker owns those it
// was handed and releases them itself; the plug-in releases the others when a poll
// replaces them or at unload.

// Copies the fields the poll writes (those of kTrackTextFields and kTrackNumberFields)
// into the tracker's record, which from then on owns the texts. Requires connectionLock.
void HandSnapshotTo(TrackInfo& info);
// Releases the snapshot's texts unless the tracker owns them, and forgets them.
// Requires connectionLock.
void ReleaseSnapshotTexts();
