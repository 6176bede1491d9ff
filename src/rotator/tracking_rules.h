// What the tracker's parts (tracking.cc: placement; tracking_lead.cc: the
// rate and the lead; tracking_orbit.cc: the pass's shape) agree on.
#pragma once

#include <chrono>
#include <cmath>

#include "rotator/rules.h"
#include "rotator/tracking.h"

namespace kestrava::rotator::tracking::rules {

// The positions the rate is taken from.
inline constexpr auto kRateWindow = std::chrono::seconds(10);
// Slower than this the positions show no direction (a geostationary
// satellite, or a tracker that holds the rise point before the pass).
inline constexpr double kMinRate = 0.01;
// Aims keep this far from the end limits, where the mast would stop.
inline constexpr double kAimSpare = 2;
// A move ends within 2° of its target and coasts a little while its soft
// stop ramps down: it comes to stand about this far short of it.
inline constexpr double kStopShort = 1.5;
// About how long a start takes from its command to the mast standing again.
inline constexpr double kMoveSeconds = 2;
// Where a pass turns faster than half the band a second, the loop looks
// this often between its positions.
inline constexpr auto kBetween = std::chrono::milliseconds(250);

inline bool InRange(double a) {
  return a >= kLeftLimit && a <= kRightLimit;
}

inline int Sign(double v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// The room before the end limit ahead of `angle`, travelling `dir`.
inline double RoomAhead(double angle, int dir) {
  return dir > 0 ? kRightLimit - angle : angle - kLeftLimit;
}

inline double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace kestrava::rotator::tracking::rules
