// The records exchanged with the now-playing tracker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/types.h"
#include "mpd/track_info.h"

// Every handler answers a 32-bit signed integer and ignores the arguments it does not use.
using PlayerHandler = std::int32_t (*)(std::uintptr_t first, std::int32_t second);

// Handed to the tracker's registration operation; valid only during that call.
struct PlayerRegistration {
  const char* name;
  std::uint32_t flags;
  std::uint8_t reserved[12];
  PlayerHandler init;
  PlayerHandler deinit;
  PlayerHandler check;
  PlayerHandler status;
  PlayerHandler getName;
  PlayerHandler info;
  PlayerHandler command;
  const char* homePage;
  const WideChar* notes;
};
static_assert(sizeof(PlayerRegistration) == 96);
static_assert(offsetof(PlayerRegistration, name) == 0);
static_assert(offsetof(PlayerRegistration, flags) == 8);
static_assert(offsetof(PlayerRegistration, reserved) == 12);
static_assert(offsetof(PlayerRegistration, init) == 24);
static_assert(offsetof(PlayerRegistration, deinit) == 32);
static_assert(offsetof(PlayerRegistration, check) == 40);
static_assert(offsetof(PlayerRegistration, status) == 48);
static_assert(offsetof(PlayerRegistration, getName) == 56);
static_assert(offsetof(PlayerRegistration, info) == 64);
static_assert(offsetof(PlayerRegistration, command) == 72);
static_assert(offsetof(PlayerRegistration, homePage) == 80);
static_assert(offsetof(PlayerRegistration, notes) == 88);

inline constexpr const char* kPlayerService = "Lirvo/Player";
inline constexpr EventValue kRegisterPlayerOperation = 1;
