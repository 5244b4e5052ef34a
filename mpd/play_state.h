/*
 * Playback states the poll stores and SendCommand tests for paused.
 */
#pragma once

#include <cstdint>

enum PlayState : std::int32_t {
  /* Held until a poll first succeeds. */
  PlayStateNone = 0,
  PlayStatePlaying = 1,
  PlayStatePaused = 2,
  PlayStateStopped = 3,
  PlayStateUnknown = 4,
};
