// The running copies of the server settings that the connection and the poll use, which
// start-up reads and the options page replaces (their keys and defaults: kSettings).
#pragma once

#include <cstdint>

#include "host/types.h"
#include "mpd/connection.h"

// Running copies; the texts are host texts owned here.
extern std::uint16_t serverPort GUARDED_BY(connectionLock);
extern WideChar* serverHost GUARDED_BY(connectionLock);
extern WideChar* serverPassword GUARDED_BY(connectionLock);
// The network client that start-up registered; every attempt opens its connection as it.
extern NetClientHandle netClient;
