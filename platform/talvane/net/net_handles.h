// The lifetimes of the network handles, for the runtime's own use.
#pragma once

#include "platform/talvane/net/net_objects.h"
#include "platform/talvane/runtime.h"

namespace talvane {

// Empties the table of open handles when none is left open.
void ReleaseHandleTable();
// The watcher of the connections, or null while there is none.
const ConnectionWatch* Watcher();

}  // namespace talvane
