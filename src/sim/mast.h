// The mast and the potentiometer on it. The mast turns at a constant rate
// between two pin changes, so its angle at any time follows exactly from the
// angle at the last change: no thread runs behind it.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace kestrava::sim {

// The rig's time.
using Clock = std::chrono::steady_clock;

// Mechanical stops of the simulated mast.
inline constexpr double kMinAngle = -95;
inline constexpr double kMaxAngle = 455;

// The potentiometer, in the system's volt scale: 0° = 1 V, 360° = 3 V; one
// wired the other way round gives 3 V at 0° and 1 V at 360°.
inline double VoltsAt(double angle, bool reversed = false) {
  return reversed ? 3.0 - angle / 180.0 : 1.0 + angle / 180.0;
}

struct Mast {
  Mast(double start_angle, std::optional<double> block, Clock::time_point t)
      : angle(std::clamp(start_angle, kMinAngle, kMaxAngle)), since(t) {
    // An obstacle holds the mast on the side where it starts; one at the
    // start angle itself holds it both ways.
    if (block) {
      if (*block >= angle) max_angle = std::min(max_angle, *block);
      if (*block <= angle) min_angle = std::max(min_angle, *block);
    }
  }

  // The angle at `t` when the mast has turned at `rate` (degrees per second)
  // since the last change.
  double AngleAt(Clock::time_point t, double rate) const {
    if (rate == 0 || t <= since) return angle;
    const double moved = rate * std::chrono::duration<double>(t - since).count();
    // The rate is constant since the last change, so clamping the straight
    // line gives exactly the mast that ran into a stop and stayed there.
    return std::clamp(angle + moved, min_angle, max_angle);
  }

  // Takes the mast to `t` before the rate changes.
  void Advance(Clock::time_point t, double rate) {
    angle = AngleAt(t, rate);
    since = t;
  }

  // Puts the mast at `degrees` at once, within its stops.
  void Set(Clock::time_point t, double degrees) {
    since = t;
    angle = std::clamp(degrees, min_angle, max_angle);
  }

  // The angle at `since`.
  double angle;
  Clock::time_point since;
  double min_angle = kMinAngle;  // the mechanical stops, or an obstacle
  double max_angle = kMaxAngle;
};

}  // namespace kestrava::sim
