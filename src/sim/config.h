// The simulated rig's settings: what kestrava-sim reads from its
// KESTRAVA_SIM_* variables.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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
