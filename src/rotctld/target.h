// The range of the network protocol's positions. Where a bearing among them
// sends the mast, the core decides (rotator/tracking.h).
#pragma once

#include "platform/wiring.h"

namespace kestrava::rotctld {

// The range of absolute angles the mast may be sent to, degrees: the end
// limits, with an overlap of 90° on either side of north.
inline constexpr double kMinAngle = wiring::kLeftLimit;
inline constexpr double kMaxAngle = wiring::kRightLimit;

}  // namespace kestrava::rotctld
