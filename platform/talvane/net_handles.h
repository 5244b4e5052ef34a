// The lifetimes of the network handles, for the runtime's own use.
#pragma once

#include "platform/talvane/net_objects.h"

namespace talvane {

// Empties the table of open handles when none is left open.
void ReleaseHandleTable();

}  // namespace talvane
