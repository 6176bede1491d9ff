#include "rotator/controller.h"

#include <cmath>

namespace kestrava::rotator {
namespace {

// Arrival within 2°, else the speed by the distance `a`.
ControlStep Finish(ControlStep s, double a) {
  s.distance = a;
  if (a < 2) {
    s.arrived = true;
    return s;
  }
  if (a > 15) {
    s.speed = 100;
  } else if (a > 10) {
    s.speed = 70;
  } else if (a > 5) {
    s.speed = 50;
  } else {
    s.speed = 30;
  }
  return s;
}

}  // namespace

ControlStep ComputeControlStep(double current, double target) {
  ControlStep s;
  const double d = target - current;
  double w;
  // The direction follows the raw difference, so the rotator always takes
  // the direct way to the target's absolute angle; the wrapped distance
  // treats two angles 360° apart as the same azimuth. A NaN difference is
  // not below 0 and so turns right.
  if (d < 0) {
    s.direction = hardware::Direction::Left;
    w = d + 360;
  } else {
    s.direction = hardware::Direction::Right;
    w = d;
  }
  if (w > 180) w = w - 360;
  return Finish(s, std::fabs(w));
}

ControlStep ComputeAbsoluteStep(double current, double target) {
  ControlStep s;
  const double d = target - current;
  s.direction = d < 0 ? hardware::Direction::Left : hardware::Direction::Right;
  return Finish(s, std::fabs(d));
}

}  // namespace kestrava::rotator
