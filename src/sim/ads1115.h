// The ADS1115 on the rig: its registers, and the I2C device through which
// the sensor code reaches them. One count is 4.096 / 32767 V in the system's
// scale; a conversion at 128 samples per second takes 7.8 ms.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/i2c.h"
#include "sim/mast.h"

namespace kestrava::sim {

inline constexpr auto kConversionTime = std::chrono::microseconds(7800);
inline constexpr std::uint16_t kOsBit = 0x8000;
// The chip's power-on configuration word.
inline constexpr std::uint16_t kConfigReset = 0x8583;

// The conversion result for `volts`, clamped to the register's range.
std::int16_t CountsAt(double volts);

struct Ads1115Registers {
  // A finished conversion lands in the conversion register when anyone next
  // looks at the chip; the result is the same as if it had landed on time.
  void Settle(Clock::time_point now);
  // The register at pointer `p` as the chip sends it.
  std::uint16_t Register(std::uint8_t p) const;

  std::uint8_t pointer = 0;
  std::uint16_t config_reg = kConfigReset;
  std::int16_t conversion_reg = 0;
  std::array<std::uint16_t, 2> thresholds{0x8000, 0x7FFF};
  bool converting = false;
  std::int16_t pending = 0;
  Clock::time_point ready_at{};
  int conversions = 0;
  int attempts = 0;       // configuration writes that would start a conversion
  bool bus_dead = false;  // with FailAfter: the device stopped acknowledging
};

struct RigState;

// A device at `addr` on I2C bus `bus` of the rig; only the converter's
// address answers. The rig must outlive it.
std::unique_ptr<I2CDevice> NewSimI2C(RigState& rig, int bus, std::uint8_t addr);

}  // namespace kestrava::sim
