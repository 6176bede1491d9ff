// GPIO access by line number (BCM numbering on the boards we run on). Writes
// from several threads may interleave; each changes only its own line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kestrava {

class GpioChip {
 public:
  virtual ~GpioChip() = default;
  virtual Error SetOutput(std::uint8_t line) = 0;
  // Must be cheap and never block on other lines: the PWM task calls it
  // every few microseconds.
  virtual void Write(std::uint8_t line, bool high) = 0;
  // Releases every requested line and the chip; later calls do nothing.
  virtual Error Release() = 0;
};

struct GpioOpenResult {
  std::unique_ptr<GpioChip> chip;
  Error err;
};

// The real chip through libgpiod: the chip that drives the 40-pin header
// (see ChooseGpioChip), lines addressed by their BCM number.
GpioOpenResult OpenLinuxGpio();

// Picks the GPIO chip of the board's 40-pin header from the chips present
// (name, label): the one whose label names a known header pin controller
// (the Raspberry Pi 5's RP1, the Pi 4's BCM2711, the older boards' BCM2835),
// else "gpiochip0". Kernels number the chips differently from board to
// board and release to release; the label stays.
struct GpioChipInfo {
  std::string name;   // e.g. "gpiochip4"
  std::string label;  // e.g. "pinctrl-rp1"
};
std::string ChooseGpioChip(const std::vector<GpioChipInfo>& chips);

}  // namespace kestrava
