// One control step of the move to a target, as a pure computation.
#pragma once

#include "hardware/direction.h"

namespace kestrava::rotator {

struct ControlStep {
  bool arrived = false;  // within 2° of the target (360° apart counts as the same azimuth)
  // Left or Right: the sign of target - current.
  hardware::Direction direction = hardware::Direction::Stop;
  int speed = 0;        // 100, 70, 50 or 30 by the wrapped distance
  double distance = 0;  // the wrapped distance, degrees
};

ControlStep ComputeControlStep(double current, double target);
// The same towards an absolute angle: arrival, direction and speed all by
// the raw difference, so 400 and 40 are different places.
ControlStep ComputeAbsoluteStep(double current, double target);

}  // namespace kestrava::rotator
