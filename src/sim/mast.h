// The mast and the potentiometer on it. Between two pin changes the motor's
// pull is constant, so the mast's angle at any time follows in closed form
// from its angle and rate at the last change: no thread runs behind it.
//
// An ideal mast (no inertia) turns at the motor's rate at once and stands
// the instant the pull ends. A heavy one follows the pull with a time
// constant: it spins up over that time and coasts on after the motor stops,
// by its rate times the time constant.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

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

// A potentiometer that is not straight: points (angle, volts) in rising
// angle, straight between them and beyond the outer ones along the first and
// last piece. Fewer than two points: the straight one above. Wired the other
// way round it gives 4 V minus the curve, as the straight one does.
inline double VoltsAt(double angle, const std::vector<std::pair<double, double>>& curve,
                      bool reversed) {
  if (curve.size() < 2) return VoltsAt(angle, reversed);
  std::size_t i = 1;
  while (i + 1 < curve.size() && angle > curve[i].first) ++i;
  const auto [a0, v0] = curve[i - 1];
  const auto [a1, v1] = curve[i];
  const double v = v0 + (angle - a0) * (v1 - v0) / (a1 - a0);
  return reversed ? 4.0 - v : v;
}

struct Mast {
  Mast(double start_angle, std::optional<double> block, Clock::time_point t,
       double inertia_s = 0)
      : angle(std::clamp(start_angle, kMinAngle, kMaxAngle)), since(t), inertia(inertia_s) {
    // An obstacle holds the mast on the side where it starts; one at the
    // start angle itself holds it both ways.
    if (block) {
      if (*block >= angle) max_angle = std::min(max_angle, *block);
      if (*block <= angle) min_angle = std::max(min_angle, *block);
    }
  }

  struct State {
    double angle;
    double rate;  // degrees per second
  };

  // The mast at `t` under the motor's `pull` (the rate it would turn at
  // without inertia, degrees per second) since the last change. Held (the
  // brake): it stands.
  State At(Clock::time_point t, double pull, bool held = false) const {
    if (held || t <= since) return {angle, held ? 0 : rate};
    const double dt = std::chrono::duration<double>(t - since).count();
    double a, r;
    if (inertia <= 0) {
      if (pull == 0) return {angle, 0};
      a = angle + pull * dt;
      r = pull;
    } else {
      // The rate moves towards the pull exponentially.
      const double fade = std::exp(-dt / inertia);
      r = pull + (rate - pull) * fade;
      a = angle + pull * dt + (rate - pull) * inertia * (1 - fade);
    }
    // Within one change the mast turns one way (or, reversing under
    // inertia, first on and then back; only a reversal right at a stop
    // would notice), so clamping gives the mast that ran into a stop and
    // stays there.
    if (a <= min_angle || a >= max_angle) return {std::clamp(a, min_angle, max_angle), 0};
    return {a, r};
  }
  double AngleAt(Clock::time_point t, double pull, bool held = false) const {
    return At(t, pull, held).angle;
  }

  // Takes the mast to `t` before the pull changes.
  void Advance(Clock::time_point t, double pull, bool held = false) {
    const State s = At(t, pull, held);
    angle = s.angle;
    rate = s.rate;
    since = t;
  }

  // Puts the mast at `degrees` at once, within its stops, standing.
  void Set(Clock::time_point t, double degrees) {
    since = t;
    angle = std::clamp(degrees, min_angle, max_angle);
    rate = 0;
  }

  // The angle and rate at `since`.
  double angle;
  double rate = 0;
  Clock::time_point since;
  double inertia;  // seconds; 0: none
  double min_angle = kMinAngle;  // the mechanical stops, or an obstacle
  double max_angle = kMaxAngle;
};

}  // namespace kestrava::sim
