// GPIO access by line number (BCM numbering on the boards we run on). Writes
// from several threads may interleave; each changes only its own line.
#pragma once

#include <cstdint>
#include <memory>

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

// The real chip through libgpiod.
GpioOpenResult OpenLinuxGpio();

}  // namespace kestrava
