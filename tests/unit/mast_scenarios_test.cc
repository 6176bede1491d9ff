// Scenarios across the rig variants on simulated time: STOP in each phase of
// a move, and a tracked pass. Each variant is a mast that is not ideal in one
// way (and the setting that fits it): whatever the phase, STOP leaves the
// mast standing with the bridge low and the brake applied, and the pass is
// followed without driving against the brake.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

using namespace std::chrono_literals;
using rotator::Phase;

constexpr int kBrake = 5;

struct Variant {
  const char* name;
  SimCoreOptions o;
  int min_duty = rotator::kDefaultMinDuty;
  std::chrono::milliseconds reverse_delay{0};
  std::vector<hardware::CalibrationPoint> points;
};

std::vector<Variant> Variants() {
  std::vector<Variant> v;
  v.push_back({"ideal", {}});
  {
    SimCoreOptions o;
    o.speed = 12;
    o.inertia = 4 / (0.3 * 12);
    v.push_back({"heavy array coasting 4°", o});
  }
  {
    SimCoreOptions o;
    o.min_duty = 45;
    v.push_back({"motor starting at 45 %, floor 45", o, 45});
  }
  {
    SimCoreOptions o;
    o.pot = {{0, 1}, {180, 1 + 186.0 / 180}, {360, 3}};
    v.push_back({"pot 6° off at mid-range, point at 180°", o, rotator::kDefaultMinDuty, 0ms,
                 {{180, 1 + 186.0 / 180}}});
  }
  {
    SimCoreOptions o;
    o.brake_pin = kBrake;
    v.push_back({"brake on pin 5", o});
  }
  {
    SimCoreOptions o;
    o.brake_pin = kBrake;
    o.brake_release_high = false;
    v.push_back({"brake released low, relay bridge with 500 ms reverse delay", o,
                 rotator::kDefaultMinDuty, 500ms});
  }
  return v;
}

std::unique_ptr<SimCore> Start(const Variant& v, double angle) {
  SimCoreOptions o = v.o;
  o.angle = angle;
  auto c = std::make_unique<SimCore>(o);
  c->core().SetMinDuty(v.min_duty);
  c->core().SetReverseDelay(v.reverse_delay);
  for (const auto& p : v.points) EXPECT_EQ(c->ads().calibration().AddPoint(p), "");
  c->Run(1ms);
  return c;
}

bool BrakeApplied(SimCore& c, const Variant& v) {
  return !v.o.brake_pin || c.rig().Level(kBrake) != v.o.brake_release_high;
}

// The mast stands, nothing drives or waits to drive, the brake holds.
void ExpectAtRest(SimCore& c, const Variant& v) {
  ASSERT_TRUE(c.Settle());
  c.Run(30s);  // whatever coasts comes to rest, the brake's engage time included
  const double angle = c.rig().Angle();
  const auto events = c.rig().PinEvents().size();
  c.Run(10s);
  EXPECT_EQ(c.rig().PinEvents().size(), events) << "a line changed while at rest";
  EXPECT_NEAR(c.rig().Angle(), angle, 0.01);
  EXPECT_TRUE(c.PinsLow());
  EXPECT_TRUE(BrakeApplied(c, v));
  EXPECT_EQ(c.rig().BrakeFaults(), 0);
  EXPECT_EQ(c.snap().goal, rotator::Goal::None);
}

TEST(MastScenarios, StopInEachPhaseLeavesTheMastAtRest) {
  struct PhaseCase {
    const char* name;
    std::function<bool(SimCore&)> reached;
  } phases[] = {
      {"the brake's release", [](SimCore&) { return true; }},
      {"ramp up",
       [](SimCore& c) {
         const auto s = c.snap();
         return s.phase == Phase::Driving && s.duty > 0 && s.duty < 60;
       }},
      {"full speed", [](SimCore& c) { return c.snap().duty == 100; }},
      {"the approach",
       [](SimCore& c) {
         const auto s = c.snap();
         return s.phase == Phase::Driving && c.rig().Angle() > 150 && s.duty < 100;
       }},
      {"the arrival's soft stop", [](SimCore& c) { return c.snap().phase == Phase::RampingDown; }},
      {"standing after the move",
       [](SimCore& c) { return c.snap().phase == Phase::Idle && !c.snap().move; }},
  };
  for (const Variant& v : Variants()) {
    for (const PhaseCase& p : phases) {
      SCOPED_TRACE(::testing::Message() << v.name << ", STOP during " << p.name);
      auto c = Start(v, 0);
      EXPECT_FALSE(c->Target(180));
      ASSERT_TRUE(c->RunUntil([&] { return p.reached(*c); }, 120s));
      const int stops = c->Count("🛑 STOP gedrückt → Motor sanft abbremsen");
      EXPECT_FALSE(c->Stop());
      EXPECT_EQ(c->Count("🛑 STOP gedrückt → Motor sanft abbremsen"), stops + 1);
      ExpectAtRest(*c, v);
    }
  }
}

// A pass from 100° to 160° at 2°/s, one position a second as a tracking
// program sends them: the mast follows, ends near the pass's end (the
// placement leads a pass by up to a band's width and a step besides), and
// comes to rest with the brake applied.
TEST(MastScenarios, ATrackedPassIsFollowedOnEachRig) {
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.name);
    auto c = Start(v, 95);
    double worst = 0;
    for (int s = 0; s <= 30; ++s) {
      const double az = 100 + 2 * s;
      const rotator::Outcome out = c->Call<rotator::Outcome>([&](auto done) {
        c->core().Track(rotator::TrackedPosition{az, 30, "gpredict"}, done);
      });
      EXPECT_FALSE(out) << out.text;
      c->Run(1s);
      if (s >= 5) worst = std::max(worst, std::fabs(c->rig().Angle() - az));
    }
    c->Run(20s);
    EXPECT_GT(c->rig().Angle(), 157);
    EXPECT_LT(c->rig().Angle(), 170);
    EXPECT_LT(worst, 10) << "the mast fell behind the pass";
    EXPECT_FALSE(c->Stop());
    ExpectAtRest(*c, v);
  }
}

}  // namespace
}  // namespace kestrava::testing
