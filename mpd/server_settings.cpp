/*
 * Holds the shared connection settings, zero or null until start-up fills them.
 */
#include "mpd/server_settings.h"

std::uint16_t serverPort = 0;
WideChar* serverHost = nullptr;
WideChar* serverPassword = nullptr;
NetClientHandle netClient = nullptr;
