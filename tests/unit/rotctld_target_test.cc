// Where a bearing sends the mast: the equivalent angle nearest to it, and
// repeats of a position under way that change nothing.
#include <gtest/gtest.h>

#include <limits>

#include "rotctld/target.h"

namespace kestrava::rotctld {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NearestAngle, BearingsGoToTheEquivalentNearestTheMast) {
  struct AngleCase {
    double azimuth, current, angle;
  };
  const AngleCase cases[] = {
      // A pass across north: 359 then 1 is a turn of 2°, either way round.
      {359, 180, 359},
      {1, 359, 361},
      {359, 1, -1},
      {60, 412, 420},
      {180, 0, 180},  // no other equivalent inside the range
      {270, 0, -90},
      {0, 400, 360},
      {360, 400, 360},
      {360, 10, 0},
      {360, -50, 0},
      // Ties and an unknown angle take the first turn.
      {0, 180, 0},
      {90, 270, 90},
      {1, kNaN, 1},
      {360, kNaN, 0},
      // Outside 0…360 an azimuth is an absolute angle.
      {-45, 300, -45},
      {-0.5, 300, -0.5},
      {400, 0, 400},
      {360.5, 0, 360.5},
  };
  for (const AngleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.azimuth << " at " << c.current);
    EXPECT_EQ(NearestAngle(c.azimuth, c.current), c.angle);
  }
}

TEST(PlanTarget, RepeatsChangeNothing) {
  struct PlanCase {
    double azimuth, current, target;
    bool pursuing;
    double angle;
    bool repeat;
  };
  const PlanCase cases[] = {
      {100.5, 50, 100, true, 100.5, true},  // a move to 100 is under way
      {101.9, 50, 100, true, 101.9, true},
      {102, 50, 100, true, 102, false},       // 2° from the target is a new one
      {100.5, 50, 100, false, 100.5, false},  // nothing pursues 100, the mast is far
      {100.5, 99, 100, false, 100.5, true},   // the mast is there already
      {100.5, 98, 100, false, 100.5, false},
      {1, 359, 361, true, 361, true},  // compared after placing the bearing
      {1, 359, 1, false, 361, false},
      {100, kNaN, 100, false, 100, false},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.azimuth << " at " << c.current << " to " << c.target);
    const TargetPlan p = PlanTarget(c.azimuth, c.current, c.target, c.pursuing);
    EXPECT_EQ(p.angle, c.angle);
    EXPECT_EQ(p.repeat, c.repeat);
  }
}

}  // namespace
}  // namespace kestrava::rotctld
