// What the module table needs of the network layer.
#pragma once

#include <cstddef>

namespace talvane {

// Closes every network handle still open that code in the image made (its receive
// buffers before their connection, the client last), so that a plug-in unloaded with a
// connection open, as a reconnect that finished after the player's deinit leaves it,
// does not keep a socket and its memory for the rest of the process. Must come after the
// plug-in's workers have been joined: none of its code may be using them. Returns how
// many handles it closed.
std::size_t CloseNetHandlesOf(const void* image);
// Ends what ShutDownConnections began: connections can be made again.
void ResumeConnections();

}  // namespace talvane
