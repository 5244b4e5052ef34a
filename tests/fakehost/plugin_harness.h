// What tests need around the plug-in on the fake host: bringing its module state back
// to that of a freshly mapped library, and naming its functions in the fake's log.
#pragma once

#include "lirvo/records.h"

namespace fakehost {

// Gives the plug-in's thread bodies, event handlers and player handlers their names in
// the fake's log ("StartWorkerThread(ConnectThread, 0)").
void NameKnownFunctions();

// Brings the plug-in back to the state of a freshly mapped library and then resets the
// fake: joins worker threads, drops queued ones, closes the connection, unloads (which
// releases what the plug-in holds) and zeroes every module variable. The poll then reads
// the fake's clock, which only the script's waits move.
void ResetPlugin();

// onLoad, then "Talvane/System/ModulesLoaded", as the host starts a plug-in.
void StartPlugin();

// Runs the queued workers as RunWorkers does, except that ReconnectThread's pause takes
// no time (its close before the pause and its attempt after it run as they stand). For
// fuzzing and long runs, where 500 ms per reconnect would dominate.
int RunWorkersWithoutPause();

// Releases the texts of a record the plug-in filled, as the tracker does when it
// is done with them, and nulls them.
void ReleaseTrackTexts(TrackInfo& info);

}  // namespace fakehost
