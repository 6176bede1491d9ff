// The simulated rig: a mast turned by the H-bridge, its potentiometer and the
// ADS1115 that reads it, behind the same GPIO and I2C interfaces as the board.
// The mast's angle is integrated exactly from the times of the pin changes,
// so no thread runs behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpio.h"
#include "platform/i2c.h"

namespace kestrava::sim {

struct RigConfig {
  double start_angle = 180;  // KESTRAVA_SIM_ANGLE, degrees
  double speed = 6;          // KESTRAVA_SIM_SPEED, degrees per second at full duty
  enum class I2C { Ok, Absent, FailAfter, FailAt } i2c = I2C::Ok;  // KESTRAVA_SIM_I2C
  int fail_after = 0;        // with FailAfter: conversions that still work
  std::vector<int> fail_at;  // with FailAt: the conversions (1 = the first) that fail
  // KESTRAVA_SIM_BLOCK: an obstacle in the mast's path at this angle, or none.
  std::optional<double> block;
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
};

// Reads the KESTRAVA_SIM_* variables; unknown or malformed values fall back to
// the defaults with a log line.
RigConfig ConfigFromEnv();

// Mechanical stops of the simulated mast.
inline constexpr double kMinAngle = -95;
inline constexpr double kMaxAngle = 455;

// The potentiometer, in the system's volt scale: 0° = 1 V, 360° = 3 V.
inline double VoltsAt(double angle) {
  return 1.0 + angle / 180.0;
}

struct PinEvent {
  double ms;  // since the rig was made
  int pin;
  bool level;
  double angle;  // mast angle at the change
};

// The pin lines keep their levels from one rig to the next on the same trace
// file, as the board's lines keep theirs after the program that drove them
// has ended: a rig starts with the levels the trace file ends with.
class Rig {
 public:
  explicit Rig(RigConfig config);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The GPIO chip and I2C devices share this rig; the rig must outlive them.
  GpioOpenResult OpenGpio();
  I2COpenResult OpenI2C(int bus, std::uint8_t addr);

  const RigConfig& Config() const;
  double Angle() const;           // the mast now
  void SetAngle(double degrees);  // moves the mast at once (tests)
  bool Level(std::uint8_t pin) const;
  bool GpioReleased() const;

  // Pin changes are kept in memory only while recording (tests); the trace
  // file of the config gets every change regardless.
  void RecordPins(bool on);
  std::vector<PinEvent> PinEvents() const;

  // Conversions started so far (config writes with OS=1).
  int Conversions() const;

  // The power buttons never reach the machine the rig runs on: the command's
  // arguments go to the configured program, or only to the log.
  Error RunPowerCommand(const std::vector<std::string>& args) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The rig of the kestrava-sim process, configured from its environment on
// first use and kept until the process ends.
Rig& ProcessRig();

}  // namespace kestrava::sim
