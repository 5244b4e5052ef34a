// Playback commands from the tracker, as MPD command lines.
#pragma once

#include <cstdint>

#include "lirvo/records.h"

// The tracker's command handler. Sends the line for code on the open connection and
// counts its reply for the next poll; never waits for it. Always 0.
std::int32_t SendCommand(std::uintptr_t unused, std::int32_t code);
