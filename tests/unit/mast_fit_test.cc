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
const std::string kCorrection = "🔁 Nachlauf bis ";

// Lines of the log that end with `suffix`.
int CountEnding(const SimCore& c, const std::string& suffix) {
  int n = 0;
  for (const auto& l : c.Lines()) n += l.ends_with(suffix);
  return n;
}

// Lines of the log that begin with `prefix`.
int CountStarting(const SimCore& c, const std::string& prefix) {
  int n = 0;
  for (const auto& l : c.Lines()) n += l.starts_with(prefix);
  return n;
}

// The simulated potentiometer 6° off at mid-range: at 180° it gives the
// voltage a straight one gives at 186°.
const std::vector<std::pair<double, double>> kBentPot{{0, 1}, {180, 1 + 186.0 / 180}, {360, 3}};

// How one move ended.
struct Arrival {
  double off;     // where the mast stands, less the target (as bearings)
  int runs;       // runs the bridge made (direction lines raised)
  bool reversed;  // a correction the other way
  bool blocked;   // the stall watch stopped it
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
    // A heavy array that has learned nothing yet coasts past its first
    // target: one correction brings it back.
    int corrections = 0;
    std::chrono::milliseconds reverse_delay{0};
  };
  std::vector<Variant> variants;
  variants.push_back({"ideal", {}});
  {
    SimCoreOptions o;
    o.speed = 12;
    o.inertia = 4 / (0.3 * 12);
    variants.push_back({"heavy array coasting 4°, learning", o, rotator::kDefaultMinDuty, {}, 1});
  }
  {
    SimCoreOptions o;
    o.brake_pin = 5;
    o.brake_release_high = false;
    variants.push_back({"brake released low, relay bridge with 500 ms reverse delay",
                        o,
                        rotator::kDefaultMinDuty,
                        {},
                        0,
                        500ms});
  }
  {
    SimCoreOptions o;
    o.min_duty = 45;
    variants.push_back({"motor starting at 45 %, floor 45", o, 45});
  }
  {
    SimCoreOptions o;
    o.pot = kBentPot;
    variants.push_back({"pot 6° off at mid-range, point at 180°",
                        o,
                        rotator::kDefaultMinDuty,
                        {{180, 1 + 186.0 / 180}}});
  }
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    SimCoreOptions o = v.o;
    o.angle = 0;
    SimCore c(o);
    c.core().SetMinDuty(v.min_duty);
    c.core().SetReverseDelay(v.reverse_delay);
    for (const auto& p : v.points) ASSERT_EQ(c.ads().calibration().AddPoint(p), "");
    int corrections = 0;
    for (double target : kTour) {
      SCOPED_TRACE(target);
      const Arrival a = MoveTo(c, target);
      corrections += a.runs - 1;
      EXPECT_TRUE(std::fabs(a.off) < 2 && a.runs >= 1 && a.runs <= 2 && !a.reversed && !a.blocked)
          << "off " << a.off << ", runs " << a.runs << (a.reversed ? ", reversed" : "")
          << (a.blocked ? ", blocked" : "");
    }
    EXPECT_EQ(corrections, v.corrections);
    EXPECT_EQ(CountStarting(c, kCorrection), v.corrections);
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
  const std::string learned =
      "⚙️  Mindest-Tastgrad gelernt: der Mast stand bei 30% still → 40%";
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
// approaches at (23° from full speed, its soft stop's ramp included).
SimCoreOptions HeavyArray(double angle) {
  SimCoreOptions o;
  o.angle = angle;
  o.speed = 12;
  o.inertia = 4 / (0.3 * 12);
  return o;
}

// The coast from full duty that the log reports, degrees; NAN if none.
std::vector<double> CoastsFromFullDuty(const SimCore& c) {
  std::vector<double> coasts;
  for (const auto& l : c.Lines()) {
    for (const std::string side : {"rechts", "links"}) {
      const std::string head = "📏 Nachlauf " + side + " bei 100%: ";
      if (l.starts_with(head)) coasts.push_back(std::stod(l.substr(head.size())));
    }
  }
  return coasts;
}

// Ten moves of 100° from a fresh start: how many end within 2° without a
// correction run. The first move has nothing learned: it coasts past its
// target and one correction brings it back. It teaches the mast's lag at
// 30 %, which carries over to the stops from full duty: every later move
// arrives in one run.
TEST(MastFit, HeavyArrayTenMovesOf100) {
  SimCore c(HeavyArray(0));
  const double targets[] = {100, 200, 300, 200, 100, 0, 100, 200, 300, 200};
  int clean = 0;
  std::string offs;
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    SCOPED_TRACE(targets[i]);
    const Arrival a = MoveTo(c, targets[i]);
    clean += Clean(a);
    offs += " " + std::to_string(a.off).substr(0, 5);
    EXPECT_LT(std::fabs(a.off), 2);
    EXPECT_FALSE(a.reversed || a.blocked);
    EXPECT_EQ(a.runs, i == 0 ? 2 : 1);
  }
  std::printf(
      "heavy array: %d of 10 moves of 100° end within 2° without a correction run (off:%s)\n",
      clean, offs.c_str());
  EXPECT_GE(clean, 9);
  EXPECT_EQ(CountStarting(c, kCorrection), 1);
  // What the mast coasts from full duty is measured as it is.
  const std::vector<double> coasts = CoastsFromFullDuty(c);
  EXPECT_EQ(coasts.size(), 9u);
  for (double coast : coasts) EXPECT_NEAR(coast, 23, 0.5);
  EXPECT_TRUE(c.PinsLow());
}

// The same rig across a restart: the first session keeps what it learned in
// coasting.json, the second starts from the file and has nothing to learn.
TEST(MastFit, HeavyArrayKeepsItsCoastingAcrossARestart) {
  SimCoreOptions o = HeavyArray(0);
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
    SCOPED_TRACE(target);
    const Arrival a = MoveTo(c, target);
    clean += Clean(a);
    offs += " " + std::to_string(a.off).substr(0, 5);
    worst = std::max(worst, std::fabs(a.off));
    EXPECT_TRUE(Clean(a)) << "off " << a.off << ", runs " << a.runs;
  }
  std::printf(
      "heavy array after a restart: %d of 10 moves of 100° end within 2° without a "
      "correction run (off:%s)\n",
      clean, offs.c_str());
  // Nothing is learned anew and nothing corrected: each move ends near its
  // target.
  EXPECT_EQ(c.Count("📏 Nachlauf rechts bei 30%"), 0);
  EXPECT_EQ(CountStarting(c, kCorrection), 0);
  EXPECT_LT(worst, 1.5);
}

// The stop falls between two control steps, in which the mast turns 2.4°
// at full speed: wherever the step's readings fall against the moment the
// coast meets the distance left, the soft stop begins at that moment. Moves
// of 100° both ways from starts a fraction of a step apart, the coasting
// known as a restart loads it.
TEST(MastFit, HeavyArrayStopsBetweenStepsWhereverTheStepsFall) {
  const hardware::Coasting learned{{{100, 1.92}}, {{100, 1.92}}};
  for (double shift = 0; shift < 2.5; shift += 0.25) {
    for (double distance : {100.0, -100.0}) {
      SCOPED_TRACE(::testing::Message() << "from " << 150 + shift << " by " << distance);
      SimCore c(HeavyArray(150 + shift));
      c.core().KeepCoasting("", learned);
      const Arrival a = MoveTo(c, 150 + shift + distance);
      EXPECT_TRUE(Clean(a)) << "off " << a.off << ", runs " << a.runs;
      EXPECT_LT(std::fabs(a.off), 1);
    }
  }
}

// STOP wins over a stop timed between steps: STOP comes a degree before the
// mast reaches the point where its coast (23°) meets the distance left, from
// starts a fraction of a step apart, so that in some the timed stop waits.
// The soft stop begins at once, the move's own stop never comes, and
// nothing corrects afterwards.
TEST(MastFit, StopWinsOverAStopTimedBetweenSteps) {
  const hardware::Coasting learned{{{100, 1.92}}, {{100, 1.92}}};
  for (double shift = 0; shift < 2.5; shift += 0.25) {
    SCOPED_TRACE(::testing::Message() << "from " << 150 + shift);
    SimCore c(HeavyArray(150 + shift));
    c.core().KeepCoasting("", learned);
    EXPECT_FALSE(c.Target(250 + shift));
    ASSERT_TRUE(c.RunUntil([&] { return c.rig().Angle() >= 250 + shift - 24; }));
    EXPECT_FALSE(c.Stop());
    EXPECT_EQ(c.snap().phase, rotator::Phase::RampingDown);
    ASSERT_TRUE(c.Settle());
    c.Run(30s);
    EXPECT_EQ(c.Count("🛑 STOP gedrückt → Motor sanft abbremsen"), 1);
    EXPECT_EQ(CountStarting(c, "✅ Ziel erreicht bei "), 0);
    EXPECT_EQ(CountStarting(c, kCorrection), 0);
    EXPECT_EQ(c.Count("🚀 Starte Bewegung zum Zielwinkel ..."), 1);
    EXPECT_TRUE(c.PinsLow());
  }
}

// One correction for a heavy array that has learned nothing yet, and only
// when nothing came since the move's stop: STOP or another target during
// the coast has the last word.
TEST(MastFit, HeavyArrayCorrectsOnceUnlessSomethingCameDuringTheCoast) {
  enum class During {
    Nothing,
    Stop,
    Target
  } cases[] = {During::Nothing, During::Stop, During::Target};
  for (During during : cases) {
    SCOPED_TRACE(static_cast<int>(during));
    SimCore c(HeavyArray(0));
    EXPECT_FALSE(c.Target(100));
    // The move's stop: the mast coasts on past 100° from here.
    ASSERT_TRUE(c.RunUntil([&] { return c.Count("✅ Motor gestoppt.") == 1; }));
    ASSERT_LT(c.rig().Angle(), 106);
    switch (during) {
      case During::Nothing:
        break;
      case During::Stop:
        EXPECT_FALSE(c.Stop());
        break;
      case During::Target:
        EXPECT_FALSE(c.Target(150));
        break;
    }
    ASSERT_TRUE(c.Settle());
    c.Run(30s);
    ASSERT_TRUE(c.Settle());
    c.Run(30s);
    const double angle = c.rig().Angle();
    switch (during) {
      case During::Nothing:
        EXPECT_EQ(CountStarting(c, kCorrection), 1);
        EXPECT_NEAR(angle, 100, 2);
        break;
      case During::Stop:
        EXPECT_EQ(CountStarting(c, kCorrection), 0);
        EXPECT_GT(angle, 104);  // where it coasted to
        break;
      case During::Target:
        // The new target's move may have its own correction, never one
        // back to the old target.
        EXPECT_LE(CountStarting(c, kCorrection), 1);
        EXPECT_EQ(CountEnding(c, "Korrektur zum Zielwinkel 100.0°"), 0);
        EXPECT_NEAR(angle, 150, 2);
        break;
    }
    EXPECT_TRUE(c.PinsLow());
  }
}

}  // namespace
}  // namespace kestrava::testing
