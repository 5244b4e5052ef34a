// What a host needs to know of the options page and the settings it stores: the page's
// template and control ids, the module and its setting keys. Constants only, so that a
// host's own code can name them without any of the plug-in's.
#pragma once

#include <cstdint>

inline constexpr const char* kModuleName = "Lirvo_MPD";
inline constexpr const char* kPortKey = "Port";
inline constexpr const char* kServerKey = "Server";
inline constexpr const char* kPasswordKey = "Password";

inline constexpr int kOptionsTemplateId = 104;
inline constexpr int kServerControlId = 1011;
inline constexpr int kPortControlId = 1012;
inline constexpr int kPasswordControlId = 1013;
inline constexpr std::uint32_t kOptionsPageFlags = 12;
