// Moves on simulated time over rigs that are not ideal: a heavy array that
// coasts, a motor that does not start below some duty, a potentiometer off
// at mid-range. Each scenario checks where the mast ends and whether the
// move needed a correction run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "hardware/coasting.h"
#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

using namespace std::chrono_literals;

const std::string kReverse = "↩️ Richtungswechsel erkannt → StopSoft()";
const std::string kBlocked = "❌ Rotor blockiert – Motor gestoppt";

// The simulated potentiometer 6° off at mid-range: at 180° it gives the
// voltage a straight one gives at 186°.
const std::vector<std::pair<double, double>> kBentPot{{0, 1}, {180, 1 + 186.0 / 180}, {360, 3}};

// How one move ended.
struct Arrival {
  double off;        // where the mast stands, less the target (as bearings)
  int runs;          // runs the bridge made (direction lines raised)
  bool reversed;     // a correction the other way
  bool blocked;      // the stall watch stopped it
};

Arrival MoveTo(SimCore& c, double target) {
  const auto raised = [&] {
    return c.Edges(wiring::kIn1, true).size() + c.Edges(wiring::kIn2, true).size();
  };
  const auto runs_before = raised();
  const int reversals = c.Count(kReverse);
  const int blocked = c.Count(kBlocked);
  EXPECT_FALSE(c.Target(target));
  EXPECT_TRUE(c.Settle());
  c.Run(30s);  // whatever coasts comes to rest
  // A target names a bearing: 400° is reached as 40° on the way back.
  return {std::remainder(c.rig().Angle() - target, 360), static_cast<int>(raised() - runs_before),
          c.Count(kReverse) != reversals, c.Count(kBlocked) != blocked};
}

bool Clean(const Arrival& a) {
  return std::fabs(a.off) < 2 && a.runs == 1 && !a.reversed && !a.blocked;
}

// Targets all round, each reached from the last, with one reversal and
// moves of several lengths.
const double kTour[] = {90, 200, 330, 300, 45, 0, 400, 180};

TEST(MastFit, TargetsAllRoundArriveWithoutHuntingOnEachRig) {
  struct Variant {
    const char* name;
    SimCoreOptions o;
    int min_duty = rotator::kDefaultMinDuty;
    std::vector<hardware::CalibrationPoint> points;
  };
  std::vector<Variant> variants;
  variants.push_back({"ideal", {}});
  {
    SimCoreOptions o;
    o.min_duty = 45;
    variants.push_back({"motor starting at 45 %, floor 45", o, 45});
  }
  {
    SimCoreOptions o;
    o.pot = kBentPot;
    variants.push_back({"pot 6° off at mid-range, point at 180°", o, rotator::kDefaultMinDuty,
                        {{180, 1 + 186.0 / 180}}});
  }
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    SimCoreOptions o = v.o;
    o.angle = 0;
    SimCore c(o);
    c.core().SetMinDuty(v.min_duty);
    for (const auto& p : v.points) ASSERT_EQ(c.ads().calibration().AddPoint(p), "");
    for (double target : kTour) {
      SCOPED_TRACE(target);
      const Arrival a = MoveTo(c, target);
      EXPECT_TRUE(Clean(a)) << "off " << a.off << ", runs " << a.runs
                            << (a.reversed ? ", reversed" : "") << (a.blocked ? ", blocked" : "");
    }
    EXPECT_TRUE(c.PinsLow());
  }
}

// What each setting mends, shown on the rig without it.
TEST(MastFit, WithoutTheSettingTheRigShowsItsFault) {
  {
    // A motor that does not start below 45 %: the move's last steps at
    // 30 % leave the mast standing until the stall watch ends the move.
    SimCoreOptions o;
    o.angle = 0;
    o.min_duty = 45;
    SimCore c(o);
    const Arrival a = MoveTo(c, 90);
    EXPECT_TRUE(a.blocked);
    EXPECT_GT(std::fabs(a.off), 2);
  }
  {
    // A potentiometer 6° off, calibrated at the ends only: the mast stands
    // where the angle reads right, 6° short of it.
    SimCoreOptions o;
    o.angle = 0;
    o.pot = kBentPot;
    SimCore c(o);
    const Arrival a = MoveTo(c, 180);
    EXPECT_NEAR(a.off, -6, 2);
  }
}

// A motor that starts only at 45 %, its floor learned from 30: the first
// move's slow steps raise it (30 → 40 → 50) before the stall watch would
// end the move, and every move of the tour arrives. A blocked rotor is no
// weak motor: the stall watch still ends its run, and the floor that run
// raised goes back.
TEST(MastFit, TheStartingDutyIsLearnedButNotFromABlockedRotor) {
  const std::string learned = "⚙️  Mindest-Tastgrad gelernt: der Mast stand bei 30% still → 40%";
  {
    SimCoreOptions o;
    o.angle = 0;
    o.min_duty = 45;
    SimCore c(o);
    c.core().LearnMinDuty(true);
    for (double target : kTour) {
      SCOPED_TRACE(target);
      const Arrival a = MoveTo(c, target);
      EXPECT_LT(std::fabs(a.off), 2);
      EXPECT_FALSE(a.blocked);
    }
    EXPECT_EQ(c.Count(learned), 1);
    EXPECT_EQ(c.Count("⚙️  Mindest-Tastgrad gelernt: der Mast stand bei 40% still → 50%"), 1);
    EXPECT_EQ(c.Count("⚙️  Mindest-Tastgrad gelernt: der Mast stand bei 50% still → 60%"), 0);
  }
  {
    // Blocked at 20° on the way to 25°, the floor at 60: the run raises it
    // while the rotor stands, the stall watch still ends the run, and the
    // floor goes back to 60.
    SimCoreOptions o;
    o.angle = 10;
    o.block = 20;
    SimCore c(o);
    c.core().SetMinDuty(60);
    c.core().LearnMinDuty(true);
    EXPECT_FALSE(c.Target(25));
    ASSERT_TRUE(c.Settle());
    EXPECT_EQ(c.Count(kBlocked), 1);
    EXPECT_EQ(c.Count("⚙️  Mindest-Tastgrad gelernt: der Mast stand bei 60% still → 70%"), 1);
    int back = 0;
    for (const auto& l : c.Lines()) {
      back += l.starts_with("⚙️  Mindest-Tastgrad: ") &&
              l.ends_with("% → 60% (der Rotor war blockiert, nicht zu schwach)");
    }
    EXPECT_EQ(back, 1) << ::testing::PrintToString(c.Lines());
  }
}

// A relay bridge: after the soft stop of a reversal all lines stay low for
// the pause before the other direction is driven, whatever asked for it.
TEST(MastFit, ReversalWaitsWithAllLinesLowForTheDelay) {
  struct Case {
    int delay_ms;
    bool manual;  // the reversal asked by hand, else by a new target
  } cases[] = {{0, false}, {500, false}, {500, true}, {2000, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.delay_ms << " ms" << (k.manual ? " by hand" : ""));
    SimCoreOptions o;
    o.angle = 100;
    SimCore c(o);
    c.core().SetReverseDelay(std::chrono::milliseconds(k.delay_ms));
    EXPECT_FALSE(c.Target(200));
    c.Run(5s);
    if (k.manual) {
      EXPECT_FALSE(c.Manual(rotator::Turn::Left));
      c.Run(5s);
      EXPECT_FALSE(c.Stop());
    } else {
      EXPECT_FALSE(c.Target(100));
    }
    ASSERT_TRUE(c.Settle());
    // The right run's lines all low, then the left run's in1: the pause
    // lies between the last of them and in1.
    const auto right_end = c.Edges(wiring::kIn2, false);
    const auto left_start = c.Edges(wiring::kIn1, true);
    ASSERT_FALSE(right_end.empty());
    ASSERT_FALSE(left_start.empty());
    const double gap = left_start.back() - right_end.back();
    EXPECT_GE(gap, k.delay_ms);
    EXPECT_LT(gap, k.delay_ms + 250);  // and no longer than a control step besides
    for (const auto& e : c.rig().PinEvents()) {
      if (e.ms > right_end.back() && e.ms < left_start.back()) {
        ADD_FAILURE() << "pin " << e.pin << " at " << e.ms;
      }
    }
    if (!k.manual) {
      EXPECT_NEAR(c.rig().Angle(), 100, 2);
    }
    EXPECT_TRUE(c.PinsLow());
  }
}

// The heavy array: 12°/s at full duty, coasting 4° from the 30 % the move
// approaches at (13° from full speed). Ten moves of 100°: how many end
// within 2° without a correction run. Without learning the coast none did;
// the first move teaches it, the second meets the coast from full duty
// for the first time, the rest arrive.
TEST(MastFit, HeavyArrayTenMovesOf100) {
  SimCoreOptions o;
  o.angle = 0;
  o.speed = 12;
  o.inertia = 4 / (0.3 * 12);
  SimCore c(o);
  const double targets[] = {100, 200, 300, 200, 100, 0, 100, 200, 300, 200};
  int clean = 0;
  std::string offs;
  for (double target : targets) {
    const Arrival a = MoveTo(c, target);
    clean += Clean(a);
    offs += " " + std::to_string(a.off).substr(0, 5);
  }
  std::printf("heavy array: %d of 10 moves of 100° end within 2° without a correction run (off:%s)\n",
              clean, offs.c_str());
  EXPECT_GE(clean, 8);
  EXPECT_GE(c.Count("📏 Nachlauf rechts bei 100%: 23.1° (1.92 s, gelernt 1.92 s)") +
                c.Count("📏 Nachlauf links bei 100%: 23.1° (1.92 s, gelernt 1.92 s)"),
            1);
  EXPECT_TRUE(c.PinsLow());
}

// The same rig across a restart: the first session keeps what it learned in
// coasting.json, the second starts from the file and has nothing to learn.
TEST(MastFit, HeavyArrayKeepsItsCoastingAcrossARestart) {
  SimCoreOptions o;
  o.angle = 0;
  o.speed = 12;
  o.inertia = 4 / (0.3 * 12);
  ScratchDir dir;
  const std::string file = (dir / "coasting.json").string();
  const double targets[] = {100, 200, 300, 200, 100, 0, 100, 200, 300, 200};
  std::string text;
  {
    SimCore c(o);
    c.core().KeepCoasting(file, hardware::LoadCoasting(file));
    for (double target : targets) MoveTo(c, target);
    c.Run(1s);  // the last write's reply
    text = c.Status().coasting;
    EXPECT_NE(text, "");
  }
  EXPECT_FALSE(hardware::LoadCoasting(file).right.empty());
  o.angle = 200;
  SimCore c(o);
  c.core().KeepCoasting(file, hardware::LoadCoasting(file));
  c.Run(1ms);
  EXPECT_EQ(c.Status().coasting, text);
  int clean = 0;
  double worst = 0;
  std::string offs;
  for (double target : {300, 200, 100, 0, 100, 200, 300, 200, 100, 0}) {
    const Arrival a = MoveTo(c, target);
    clean += Clean(a);
    offs += " " + std::to_string(a.off).substr(0, 5);
    worst = std::max(worst, std::fabs(a.off));
    EXPECT_EQ(a.runs, 1);
    EXPECT_FALSE(a.reversed || a.blocked);
  }
  std::printf("heavy array after a restart: %d of 10 moves of 100° end within 2° without a "
              "correction run (off:%s)\n",
              clean, offs.c_str());
  // Nothing is learned anew: no move needs a correction, each ends near
  // its target.
  EXPECT_EQ(c.Count("📏 Nachlauf rechts bei 30%"), 0);
  EXPECT_LT(worst, 3);
}

}  // namespace
}  // namespace kestrava::testing
