/*
 * Turns a bearing into the reachable absolute angle nearest the mast, then tells whether that
 * merely repeats the current target.
 */
#include "rotctld/target.h"

#include <cmath>
#include <initializer_list>

namespace kestrava::rotctld {

double NearestAngle(double azimuth, double current) {
  // Negated so that NaN, like an angle outside 0 to 360, comes back unchanged.
  if (!(azimuth >= 0 && azimuth <= 360)) return azimuth;
  // 360 itself is north too; its first turn is 0.
  const double first = azimuth == 360 ? 0 : azimuth;
  if (!std::isfinite(current)) return first;
  double best = first;
  for (double a : {first - 360, first + 360}) {
    if (a < kMinAngle || a > kMaxAngle) continue;
    // From 350, bearing 10 becomes 370, 20° away instead of 340; a tie keeps the first turn.
    if (std::fabs(a - current) < std::fabs(best - current)) best = a;
  }
  return best;
}

TargetPlan PlanTarget(double azimuth, double current, double target, bool pursuing) {
  TargetPlan plan;
  plan.angle = NearestAngle(azimuth, current);
  // Unless pursuing, the mast must also be within 2° of the target, so one that stopped short gets
  // no repeat.
  plan.repeat = std::fabs(plan.angle - target) < 2 && (pursuing || std::fabs(current - target) < 2);
  return plan;
}

}  // namespace kestrava::rotctld
