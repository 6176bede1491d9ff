// The brake's command-line options: -brake-pin (the BCM line, -1: no
// brake), -brake-active (the level that releases it: high or low),
// -brake-release-ms and -brake-engage-ms (how long it is released before the
// bridge drives and applied after the mast stands).
#pragma once

#include <memory>
#include <string>

#include "hardware/motor.h"
#include "platform/options.h"
#include "rotator/rotator.h"

namespace kestrava::app {

class BrakeOptions {
 public:
  explicit BrakeOptions(FlagSet& flags);
  // After Parse: why the options cannot work together, empty when they can.
  std::string Check() const;
  // The motor with the brake's line requested applied; a line that cannot
  // be had is fatal, as the bridge's lines are.
  std::unique_ptr<hardware::Motor> NewMotor() const;
  // The brake's times for the core.
  void Configure(rotator::Rotator& core) const;

 private:
  double* pin_;
  std::string* active_;
  double* release_ms_;
  double* engage_ms_;
};

}  // namespace kestrava::app
