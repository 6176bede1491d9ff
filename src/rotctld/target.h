// Where a position command from a tracker sends the mast. Pure maths, used
// by the session that carries out the command.
#pragma once

#include "platform/wiring.h"

namespace kestrava::rotctld {

// The range of absolute angles the mast may be sent to, degrees: the end
// limits, with an overlap of 90° on either side of north.
inline constexpr double kMinAngle = wiring::kLeftLimit;
inline constexpr double kMaxAngle = wiring::kRightLimit;

// An azimuth from 0 to 360 is a compass bearing: of its equivalents
// (bearing − 360, bearing, bearing + 360) inside the range, the one nearest
// `current`, so that a satellite pass that crosses north does not swing the
// mast round. On a tie, or when `current` is not finite, the equivalent in
// 0…360 (the first turn, away from the end stops). Any other azimuth is an
// absolute angle and is returned as it is.
double NearestAngle(double azimuth, double current);

struct TargetPlan {
  double angle = 0;     // the absolute angle to store as the target
  bool repeat = false;  // the same target again: change nothing, log nothing
};

// Trackers send the same position several times a second. A position whose
// angle lies within 2° of the stored `target` is a repeat while a move task
// pursues that target (`pursuing`) or the mast already stands within 2° of
// it.
TargetPlan PlanTarget(double azimuth, double current, double target, bool pursuing);

}  // namespace kestrava::rotctld
