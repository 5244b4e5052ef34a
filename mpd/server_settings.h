// The running copies of the server settings that the connection and the poll use, which
// start-up reads and the options page replaces (their keys and defaults: kSettings).
#pragma once

#include <cstdint>

#include "host/types.h"

// Running copies, guarded by connectionLock once start-up is over; the texts are host
// texts owned here.
extern std::uint16_t serverPort;
extern WideChar* serverHost;
extern WideChar* serverPassword;
// The network client that start-up registered; every attempt opens its connection as it.
extern NetClientHandle netClient;
