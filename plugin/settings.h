// The persisted settings and their running copies.
#pragma once

#include <cstdint>

#include "host/types.h"

inline constexpr const char* kModuleName = "Lirvo_MPD";
inline constexpr const char* kPortKey = "Port";
inline constexpr const char* kServerKey = "Server";
inline constexpr const char* kPasswordKey = "Password";
inline constexpr std::uint16_t kDefaultPort = 6600;
inline constexpr const WideChar* kDefaultServer = WIDE_TEXT("127.0.0.1");
inline constexpr const WideChar* kDefaultPassword = WIDE_TEXT("");

// Running copies. serverPort, serverHost and serverPassword are guarded by
// connectionLock once start-up is over; the texts are host texts owned here.
extern std::uint16_t serverPort;
extern WideChar* serverHost;
extern WideChar* serverPassword;
extern NetClientHandle netClient;
extern std::int32_t trackerPresent;
