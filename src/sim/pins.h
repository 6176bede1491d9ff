// The GPIO lines the H-bridge hangs on (17 and 27 set the direction, 22
// enables it): their levels, which open chip drives each, and the chip
// device that the motor code requests them through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gpio.h"

namespace kestrava::sim {

// gpiochip0 of the Pi exposes 54 lines; a request beyond them fails there too.
inline constexpr std::size_t kLines = 54;

struct PinEvent {
  double ms;  // since the rig was made
  int pin;
  bool level;
  double angle;  // mast angle at the change
};

struct Pins {
  static constexpr int kOtherProcess = -1;  // owner of a line held by another process

  // The levels, and which open chip (by id, 0 = none) drives a line.
  std::array<bool, kLines> level{};
  std::array<int, kLines> owner{};
  int chips_opened = 0;
  int chips_released = 0;
  // Changes are kept in memory only while recording.
  bool recording = false;
  std::vector<PinEvent> events;
};

struct RigState;

// The chip with id `id` (from 1) on the rig's lines; the rig must outlive it.
std::unique_ptr<GpioChip> NewSimGpio(RigState& rig, int id);

}  // namespace kestrava::sim
