// The end limits at every speed of the rig, on the loop's simulated clock:
// however fast the mast turns, a run towards an end stops softly so that
// the mast stands by 450° or −90°, never past 450.5° or −90.5° and never
// at the mechanical stop (455°, −95°).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

using rotator::Goal;
using rotator::ManualKind;
using rotator::Phase;
using rotator::Turn;

// The farthest the mast went either way: it turns at a constant rate
// between two pin changes, so its extremes lie on them (or where it is now).
struct Reach {
  double min, max;
};
Reach Extremes(SimCore& c) {
  Reach r{c.rig().Angle(), c.rig().Angle()};
  for (const auto& e : c.rig().PinEvents()) {
    r.min = std::min(r.min, e.angle);
    r.max = std::max(r.max, e.angle);
  }
  return r;
}

const double kSpeeds[] = {6, 12, 18, 24, 30};

void ExpectWithinLimits(SimCore& c) {
  const Reach r = Extremes(c);
  EXPECT_LE(r.max, 450.5);
  EXPECT_GE(r.min, -90.5);
}

TEST(EndLimits, ManualRunsStopByTheEndAtEverySpeed) {
  struct Case {
    const char* what;
    double start;
    Turn turn;
    ManualKind kind;
    double end;
  } cases[] = {
      {"page, right from 420", 420, Turn::Right, ManualKind::Page, 450},
      {"page, left from -60", -60, Turn::Left, ManualKind::Page, -90},
      {"protocol, right from 300", 300, Turn::Right, ManualKind::Protocol, 450},
      {"page, right from 449", 449, Turn::Right, ManualKind::Page, 450},
      {"page, left from -89.6", -89.6, Turn::Left, ManualKind::Page, -90},
  };
  for (double speed : kSpeeds) {
    for (const auto& k : cases) {
      SCOPED_TRACE(::testing::Message() << k.what << " at " << speed << "°/s");
      SimCore c({.angle = k.start, .speed = speed});
      EXPECT_FALSE(c.Manual(k.turn, k.kind));
      ASSERT_TRUE(c.Settle());
      ExpectWithinLimits(c);
      EXPECT_TRUE(c.PinsLow());
      // Stopped near the end, not far short of it (a start within the
      // margin may not move at all).
      EXPECT_LT(std::fabs(c.rig().Angle() - k.end), std::max(2.0, std::fabs(k.start - k.end)));
      if (std::fabs(k.start - k.end) > 20) {
        EXPECT_LT(std::fabs(c.rig().Angle() - k.end), 2);
      }
      // The soft stop did it, not the PWM's last resort.
      EXPECT_EQ(c.Count("🏁 Endanschlag erreicht."), 0);
      EXPECT_EQ(c.Count("⚠️ PWM-Loop reagiert nicht – Zwangsstopp"), 0);
      EXPECT_EQ(c.snap().goal, Goal::None);
    }
  }
}

TEST(EndLimits, TheSecondRunStartsWithTheMeasuredSpeed) {
  // A run towards the end from close by, after a run that measured the
  // rig's speed: the soft stop begins where that speed needs it.
  for (double speed : kSpeeds) {
    SCOPED_TRACE(speed);
    SimCore c({.angle = 300, .speed = speed});
    EXPECT_FALSE(c.Absolute(400));
    ASSERT_TRUE(c.Settle());
    EXPECT_FALSE(c.Manual(Turn::Right));
    ASSERT_TRUE(c.Settle());
    ExpectWithinLimits(c);
    EXPECT_GT(c.rig().Angle(), 448);
  }
}

TEST(EndLimits, MovesAndTracksToTheEndsStayWithinThem) {
  for (double speed : kSpeeds) {
    SCOPED_TRACE(speed);
    {
      SimCore c({.angle = 100, .speed = speed});
      EXPECT_FALSE(c.Absolute(450));
      ASSERT_TRUE(c.Settle());
      ExpectWithinLimits(c);
      EXPECT_GT(c.rig().Angle(), 445);
    }
    {
      // A target short of the end arrives there: the move slows down near
      // the end instead of giving up.
      SimCore c({.angle = 300, .speed = speed});
      EXPECT_FALSE(c.Absolute(440));
      ASSERT_TRUE(c.Settle());
      ExpectWithinLimits(c);
      EXPECT_NEAR(c.rig().Angle(), 440, 3);
      EXPECT_EQ(c.Count("🚫 Rechtsanschlag erreicht."), 0);
      EXPECT_EQ(c.snap().fault, "");
    }
    {
      SimCore c({.angle = 100, .speed = speed});
      EXPECT_FALSE(c.Absolute(-90));
      ASSERT_TRUE(c.Settle());
      ExpectWithinLimits(c);
      EXPECT_LT(c.rig().Angle(), -85);
    }
    {
      // A track up to the end: the lead ahead of the last positions would
      // lie past it, and is held at the end.
      SimCore c({.angle = 430, .speed = speed});
      for (double az = 436; az <= 450; az += 2) {
        EXPECT_FALSE(c.Call<rotator::Outcome>([&](auto d) { c.core().Track(az, d); }));
        EXPECT_LE(c.snap().target, 450);
        c.Run(1s);
      }
      ASSERT_TRUE(c.Settle());
      ExpectWithinLimits(c);
      EXPECT_LE(c.snap().target, 450);
    }
  }
}

}  // namespace
}  // namespace kestrava::testing
