// Set-up shared by the simulated rig's tests: a config, the bridge's lines
// as the motor requests them, and seconds from a clock's durations.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/wiring.h"
#include "sim/rig.h"

namespace kestrava::sim {

using Clock = std::chrono::steady_clock;

using wiring::kEnable;
using wiring::kIn1;
using wiring::kIn2;

inline RigConfig Config(double angle = 180, double speed = 6) {
  RigConfig c;
  c.start_angle = angle;
  c.speed = speed;
  return c;
}

inline double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The bridge's three lines as the motor sets them up.
inline std::unique_ptr<GpioChip> Bridge(Rig& rig) {
  auto opened = rig.OpenGpio();
  EXPECT_FALSE(opened.err) << opened.err.Text();
  for (std::uint8_t pin : {kIn1, kIn2, kEnable}) EXPECT_FALSE(opened.chip->SetOutput(pin));
  return std::move(opened.chip);
}

}  // namespace kestrava::sim
