// The simulated rig: a mast turned by the H-bridge, its potentiometer and the
// ADS1115 that reads it, behind the same GPIO and I2C interfaces as the board.
// The pieces live beside it: the mast (mast.h), the pins (pins.h), the
// converter (ads1115.h), the trace files (trace.h), the settings (config.h),
// and the state they share behind one lock (rig_state.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/gpio.h"
#include "platform/i2c.h"
#include "sim/config.h"
#include "sim/mast.h"
#include "sim/pins.h"

namespace kestrava::sim {

struct RigState;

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

  // Times the bridge began to drive while the brake held the mast (each
  // logged as a rig fault).
  int BrakeFaults() const;

  // Conversions started so far (config writes with OS=1).
  int Conversions() const;

  // The power buttons never reach the machine the rig runs on: the command's
  // arguments go to the configured program, or only to the log.
  Error RunPowerCommand(const std::vector<std::string>& args) const;

 private:
  std::unique_ptr<RigState> state_;
};

// The rig of the kestrava-sim process, configured from its environment on
// first use and kept until the process ends.
Rig& ProcessRig();

}  // namespace kestrava::sim
