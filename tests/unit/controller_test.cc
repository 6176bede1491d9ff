/*
 * Pins down one control step from a current to a target angle in degrees. The table, the window
 * edges and the NaN case together fix three rules: arrival is a difference under 2, or within 2 of
 * a full turn; the sign of the raw difference picks the direction; the size of the wrapped
 * difference picks the speed.
 */
#include "rotator/controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrava::rotator {
namespace {

using hardware::Direction;
constexpr Direction L = Direction::Left, R = Direction::Right, S = Direction::Stop;

struct StepCase {
  double current, target;
  bool arrived;
  Direction direction;  // checked when not arrived
  // Like the direction, compared only when not arrived, so the S and 0 in arrived rows are
  // fillers.
  int speed;
};

TEST(ComputeControlStep, WorkedCasesAndBoundaries) {
  // 350 to 5 is raw -345, hence left although the short way is right; wrapped it is 15, hence 70.
  const StepCase cases[] = {
      {100, 130, false, R, 100}, {130, 100, false, L, 100},
      {350, 5, false, L, 70},  // wrapped 15 is not above 15
      {10, 200, false, R, 100},  {10, 400, false, R, 100},
      {7, 5, false, L, 30},  // 2 is not below 2
      {6.9, 5, true, S, 0},      {0, 2, false, R, 30},
      {0, 5, false, R, 30},      {0, 5.5, false, R, 50},
      {0, 10, false, R, 50},     {0, 10.5, false, R, 70},
      {0, 15, false, R, 70},     {0, 15.001, false, R, 100},
      {180, 0, false, L, 100},                             // raw -180: wrapped 180
      {0, 180, false, R, 100},                             // raw 180
      {0, 181, false, R, 100},                             // raw 181: wrapped -179
      {10, 40, false, R, 100},   {38.5, 400, true, S, 0},  // 360 apart counts as arrived
      {0, 358.5, true, S, 0},    {0, 361.9, true, S, 0},
      {361.9, 0, true, S, 0},    {0, -50, false, L, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " -> " << c.target);
    ControlStep s = ComputeControlStep(c.current, c.target);
    EXPECT_EQ(s.arrived, c.arrived);
    if (!c.arrived) {
      EXPECT_EQ(s.direction, c.direction);
      EXPECT_EQ(s.speed, c.speed);
    }
  }
}

TEST(ComputeControlStep, OpenEndsOfThe360Window) {
  // Raw differences of exactly +-358 and +-362 are 2 away: not arrived.
  for (double d : {358.0, -358.0, 362.0, -362.0})
    EXPECT_FALSE(ComputeControlStep(0, d).arrived) << d;
  for (double d : {358.01, -358.01, 361.99, -361.99})
    EXPECT_TRUE(ComputeControlStep(0, d).arrived) << d;
}

TEST(ComputeControlStep, NotANumberTurnsRightSlowlyAndNeverArrives) {
  // Comparisons with NaN are false, so this fixes which branch is left when each test fails.
  ControlStep s = ComputeControlStep(10, std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(s.arrived);
  EXPECT_EQ(s.direction, Direction::Right);
  EXPECT_EQ(s.speed, 30);
}

}  // namespace
}  // namespace kestrava::rotator
