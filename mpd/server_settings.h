// The server settings the connection and the poll use: their defaults, and the running
// copies that start-up reads and the options page replaces.
#pragma once

#include <cstdint>

#include "host/types.h"

inline constexpr std::uint16_t kDefaultPort = 6600;
inline constexpr const WideChar* kDefaultServer = WIDE_TEXT("127.0.0.1");
inline constexpr const WideChar* kDefaultPassword = WIDE_TEXT("");

// Running copies, guarded by connectionLock once start-up is over; the texts are host
// texts owned here.
extern std::uint16_t serverPort;
extern WideChar* serverHost;
extern WideChar* serverPassword;
// The network client that start-up registered; every attempt opens its connection as it.
extern NetClientHandle netClient;
