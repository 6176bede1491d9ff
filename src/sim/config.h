// The simulated rig's settings: what kestrava-sim reads from its
// KESTRAVA_SIM_* variables.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrava::sim {

struct RigConfig {
  double start_angle = 180;  // KESTRAVA_SIM_ANGLE, degrees
  double speed = 6;          // KESTRAVA_SIM_SPEED, degrees per second at full duty
  enum class I2C { Ok, Absent, FailAfter, FailAt } i2c = I2C::Ok;  // KESTRAVA_SIM_I2C
  int fail_after = 0;        // with FailAfter: conversions that still work
  std::vector<int> fail_at;  // with FailAt: the conversions (1 = the first) that fail
  // KESTRAVA_SIM_BLOCK: an obstacle in the mast's path at this angle, or none.
  std::optional<double> block;
  // KESTRAVA_SIM_INERTIA: the heavy array's time constant in seconds: the
  // mast spins up over about this time and coasts on after the motor stops
  // by its rate times it. 0: an ideal mast.
  double inertia = 0;
  // KESTRAVA_SIM_MIN_DUTY: the lowest duty (percent) at which the motor
  // turns the mast at all; below it the motor hums and the mast stands.
  double min_duty = 0;
  // KESTRAVA_SIM_POT: the potentiometer's curve as points "volts/degrees"
  // separated by commas (1/0,2.0333/180,3/360: 6° off at mid-range); empty:
  // straight, 1 V at 0° and 3 V at 360°. Held as (degrees, volts), in
  // rising angle.
  std::vector<std::pair<double, double>> pot;
  // KESTRAVA_SIM_BRAKE: the line of the mast's brake ("5", or "5:low" for a
  // brake released by a low line); the mast cannot turn while the brake
  // holds, and a bridge driving against it is a rig fault. None: no brake.
  std::optional<int> brake_pin;
  bool brake_release_high = true;
  // KESTRAVA_SIM_WIRING: "pot-reversed" for a potentiometer wired the other
  // way round (3 V at 0°), "motor-reversed" for the motor's leads swapped
  // (the mast turns right when the bridge drives left), or both, separated
  // by a comma; "normal" or unset: neither.
  bool reversed_pot = false;
  bool reversed_motor = false;
  bool gpio_refuse = false;  // KESTRAVA_SIM_GPIO=refuse
  // KESTRAVA_SIM_GPIO=busy:27 (or a list, busy:17,22): lines held by another
  // process, so requesting them fails.
  std::vector<int> gpio_busy;
  std::string trace_path;  // KESTRAVA_SIM_TRACE; empty: no trace
  // KESTRAVA_SIM_CONVERSIONS: a file that gets one line per conversion the
  // converter starts ("ms angle"), for benchmarks; empty: none.
  std::string conversions_path;
  // KESTRAVA_SIM_POWER: the program that stands in for sudo at the power
  // buttons; empty: the command is only logged.
  std::string power_program;
  // KESTRAVA_SIM_PER_CLIENT: connections one client may hold; 0: the service's own limit.
  std::size_t per_client = 0;
  // The rig's time; empty: the monotonic clock. A test on simulated time
  // hands in its loop's clock, so that the mast turns on that time.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Reads the KESTRAVA_SIM_* variables; unknown or malformed values fall back to
// the defaults with a log line.
RigConfig ConfigFromEnv();

}  // namespace kestrava::sim
