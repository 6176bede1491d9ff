// How the rotator is wired to the board, in one place: the motor's H-bridge
// on three GPIO lines, the angle converter on the I2C bus, the mechanical
// range of the mast and the motor's PWM period. The page keeps its own copy
// of the end limits (web/static/dial.js); a test holds the two together.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrava::wiring {

// BCM line numbers of the H-bridge inputs: in1/in2 set the direction
// (in1 high: left, in2 high: right), enable carries the PWM signal.
inline constexpr std::uint8_t kIn1 = 17;
inline constexpr std::uint8_t kIn2 = 27;
inline constexpr std::uint8_t kEnable = 22;

// The ADS1115 converter that reads the potentiometer.
inline constexpr int kI2CBus = 1;
inline constexpr std::uint8_t kAdcAddress = 0x48;

// The end limits, degrees: no target beyond them, no motion past them.
inline constexpr double kLeftLimit = -90;
inline constexpr double kRightLimit = 450;

// One PWM period of the enable line: 100 duty steps of 80 us.
inline constexpr std::chrono::nanoseconds kPwmPeriod = std::chrono::milliseconds(8);

}  // namespace kestrava::wiring
