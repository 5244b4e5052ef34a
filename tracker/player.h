// The player registration and the handlers the tracker calls.
#pragma once

#include <cstdint>

inline constexpr const char* kPlayerName = "Music Player Daemon";
inline constexpr std::uint32_t kPlayerFlags = 0x10404;

// 1 once start-up found the tracker's service; never reset.
extern std::int32_t trackerPresent;

// Registers with the tracker once the tracker's service was found at start-up.
void RegisterPlayer();

std::int32_t onPlayerInit(std::uintptr_t first, std::int32_t second);
std::int32_t onPlayerDeinit(std::uintptr_t first, std::int32_t second);
// 0 without a connection, 3 when the poll fails, else whether the greeting was seen.
std::int32_t onPlayerCheck(std::uintptr_t first, std::int32_t second);
// 0 without a connection, -1 when the poll fails, else the play state.
std::int32_t onPlayerGetStatus(std::uintptr_t first, std::int32_t second);
std::int32_t onPlayerGetName(std::uintptr_t first, std::int32_t second);
// first: the address of the tracker's TrackInfo. 0 without a connection or after the
// copy; -1 when the poll fails. The tracker owns the texts it receives.
std::int32_t onPlayerGetInfo(std::uintptr_t first, std::int32_t second);
