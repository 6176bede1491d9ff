// The loop's guards on simulated time over the simulated rig: no automatic
// motion without a valid calibration, a rotor turning the wrong way is
// stopped, a stall or wrong-way stop holds until the operator acts, and the
// self-motion line is only for changes the motor did not cause.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

using rotator::Fault;
using rotator::Goal;
using rotator::ManualKind;
using rotator::Phase;
using rotator::Turn;

const std::string kStall = "❌ Rotor blockiert – Motor gestoppt";
const std::string kWrongWay = "❌ Rotor dreht falsch herum – Kalibrierung oder Verdrahtung prüfen";
const std::string kNoCalibration = "Keine gültige Kalibrierung";
const std::string kRunStart = "🔄 PWM-Loop gestartet";
const std::string kStopped = "✅ Motor gestoppt.";

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}
int Runs(const SimCore& c) {
  return CountPrefix(c.Lines(), kRunStart);
}

rotator::Bearing PointAt(SimCore& c, const char* from, const char* to) {
  return c.Call<rotator::Bearing>([&](auto d) { c.core().PointAt(from, to, d); });
}
rotator::Calibrated Calibrate(SimCore& c, rotator::CalibrationEnd end) {
  return c.Call<rotator::Calibrated>([&](auto d) { c.core().Calibrate(end, d); });
}

// The calibration endpoint writes "calibration.json" where the process
// runs: here, a directory of the test's own.
class InScratchDir {
 public:
  InScratchDir() : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~InScratchDir() { std::filesystem::current_path(before_); }

 private:
  ScratchDir dir_;
  std::filesystem::path before_;
};

void ExpectRefused(const rotator::Outcome& o, const std::string& text) {
  EXPECT_EQ(o.fault, Fault::Refused);
  EXPECT_EQ(o.text, text);
}

TEST(Guards, WithoutAValidCalibrationOnlyTheDeadManMotionMoves) {
  // Each of these once drove the mast into its mechanical stop: the
  // default's 0–3.3 V, a scale inverted or read against 0.
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    std::string warning;              // the start of the file's line
  } cases[] = {
      {"no file", std::nullopt, "⚠️  Keine Kalibrierungsdatei gefunden, verwende Default."},
      {"NaN", R"({"min_voltage": NaN, "max_voltage": 3})",
       "⚠️  Fehler beim Lesen der Kalibrierung, verwende Default: "},
      {"NaN as a text", R"({"min_voltage": "NaN", "max_voltage": 3})",
       "⚠️  Fehler beim Lesen der Kalibrierung, verwende Default: "},
      {"1e400", R"({"min_voltage": 1e400, "max_voltage": 3})",
       "⚠️  Fehler beim Lesen der Kalibrierung, verwende Default: "},
      {"a point missing", R"({"min_voltage": 3})",
       "⚠️  Ungültige Kalibrierung, verwende Default: max_voltage fehlt"},
      {"empty object", "{}", "⚠️  Ungültige Kalibrierung, verwende Default: "},
      {"out of range", R"({"min_voltage": 1, "max_voltage": 6})",
       "⚠️  Ungültige Kalibrierung, verwende Default: max_voltage = 6.000 V liegt außerhalb"},
      {"too close", R"({"min_voltage": 2, "max_voltage": 2.05})",
       "⚠️  Ungültige Kalibrierung, verwende Default: Minimum und Maximum liegen weniger"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SimCore c({.angle = 20,
               .speed = 30,
               .calibration_file = k.file,
               .no_calibration_file = !k.file.has_value()});
    EXPECT_EQ(CountPrefix(c.Lines(), k.warning), 1);
    EXPECT_EQ(CountPrefix(c.Lines(), "⚠️  Keine gültige Kalibrierung (nicht kalibriert)"), 1);
    EXPECT_FALSE(c.snap().calibrated);

    // Every automatic motion and the plain manual ones are refused.
    ExpectRefused(c.Target(10), kNoCalibration);
    ExpectRefused(c.Absolute(400), kNoCalibration);
    ExpectRefused(PointAt(c, "JJ00AA", "KJ00AA").failure, kNoCalibration);
    ExpectRefused(c.Manual(Turn::Right), kNoCalibration);
    ExpectRefused(c.Manual(Turn::Left, ManualKind::Protocol), kNoCalibration);
    c.Run(3s);
    EXPECT_EQ(Runs(c), 0);
    EXPECT_EQ(c.rig().PinEvents().size(), 0u);
    // The angle still shows (the default's guess), with why nothing moves.
    const rotator::AngleStatus s = c.Status();
    EXPECT_FALSE(s.failure);
    EXPECT_TRUE(std::isfinite(s.angle));
    EXPECT_EQ(s.hindrance.calibration, "nicht kalibriert");

    // The dead-man motion turns the mast while it is held, and STOP works.
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(c.Manual(Turn::Right, ManualKind::DeadMan));
      c.Run(300ms);
    }
    EXPECT_GT(c.rig().Angle(), 25);
    EXPECT_FALSE(c.Stop());
    ASSERT_TRUE(c.Settle());
    EXPECT_TRUE(c.PinsLow());
    EXPECT_EQ(Runs(c), 1);
  }
}

// Calibrating an end while the mast turns moves the scale under the
// watches: the angle jumps, and that jump is no turn the wrong way.
TEST(Guards, ACalibrationDuringARunIsNoWrongWay) {
  InScratchDir here;
  SimCore c({.angle = 181, .speed = 6});
  EXPECT_FALSE(c.Manual(Turn::Right));
  c.Run(3s);  // at full drive, the wrong-way watch has readings
  ASSERT_EQ(c.snap().phase, Phase::Driving);
  EXPECT_FALSE(Calibrate(c, rotator::CalibrationEnd::Min).failure);  // about 183° becomes 0°
  c.Run(3s);
  EXPECT_EQ(c.Count(kWrongWay), 0);
  EXPECT_EQ(c.snap().phase, Phase::Driving);
  EXPECT_FALSE(c.Stop());
  ASSERT_TRUE(c.Settle());
  EXPECT_TRUE(c.PinsLow());
}

TEST(Guards, CalibratingBothEndsAllowsMotionAtOnce) {
  InScratchDir here;
  SimCore c({.angle = 0, .speed = 30, .no_calibration_file = true});
  ExpectRefused(c.Target(100), kNoCalibration);
  // The ends are reached with the dead-man motion; one end alone is not yet
  // a calibration.
  EXPECT_FALSE(Calibrate(c, rotator::CalibrationEnd::Min).failure);
  ExpectRefused(c.Target(100), kNoCalibration);
  EXPECT_EQ(c.Status().hindrance.calibration, "Maximum nicht kalibriert");
  while (c.rig().Angle() < 360) {
    EXPECT_FALSE(c.Manual(Turn::Right, ManualKind::DeadMan));
    c.Run(300ms);
  }
  EXPECT_FALSE(c.Stop());
  ASSERT_TRUE(c.Settle());
  EXPECT_FALSE(Calibrate(c, rotator::CalibrationEnd::Max).failure);
  EXPECT_EQ(c.Count("✅ Kalibrierung gültig – automatische Bewegungen freigegeben"), 1);
  EXPECT_TRUE(c.snap().calibrated);
  EXPECT_EQ(c.Status().hindrance.calibration, "");
  EXPECT_FALSE(c.Target(100));
  ASSERT_TRUE(c.Settle());
  // On the new scale (the mast coasted past 360° before the maximum was taken).
  EXPECT_NEAR(c.Status().angle, 100, 2.5);
}

TEST(Guards, SwappedCalibrationPair) {
  // 3 V at 0° and 1 V at 360°: right for a potentiometer wired the other
  // way round, wrong for one wired the usual way, where it makes every
  // motion run away from its target until the wrong-way watch stops it.
  const std::string swapped = R"({"min_voltage": 3, "max_voltage": 1})";
  {
    SCOPED_TRACE("reversed potentiometer");
    SimCore c({.angle = 20, .speed = 30, .pot_reversed = true, .calibration_file = swapped});
    EXPECT_TRUE(c.snap().calibrated);
    EXPECT_FALSE(c.Target(10));
    ASSERT_TRUE(c.Settle());
    EXPECT_NEAR(c.rig().Angle(), 10, 2.5);
    EXPECT_EQ(c.Count(kWrongWay), 0);
  }
  {
    SCOPED_TRACE("usual potentiometer");
    SimCore c({.angle = 20, .speed = 30, .calibration_file = swapped});
    EXPECT_TRUE(c.snap().calibrated);
    // Reads as 340°: the bridge drives left, the mast turns left, and the
    // angle read climbs away from 10°.
    EXPECT_FALSE(c.Target(10));
    ASSERT_TRUE(c.Settle());
    EXPECT_EQ(c.Count(kWrongWay), 1);
    EXPECT_TRUE(c.PinsLow());
    // Stopped long before the mechanical stop at -95° (at 30°/s the soft
    // stop alone coasts about 10°).
    EXPECT_GT(c.rig().Angle(), -20);
  }
}

TEST(Guards, WrongWayStopsSoftlyAndLatches) {
  // The angle runs against the drive: a swapped calibration pair on the
  // usual potentiometer, or the motor's leads swapped.
  struct Case {
    const char* what;
    SimCoreOptions rig;
    std::function<void(SimCore&)> start;
    hardware::Direction latched;  // the direction the bridge drove
  } cases[] = {
      {"swapped pair, target",
       {.angle = 100, .speed = 6, .min_voltage = 3, .max_voltage = 1},
       [](SimCore& c) { EXPECT_FALSE(c.Target(250)); },  // reads 260°: left
       hardware::Direction::Left},
      {"motor leads swapped, target",
       {.angle = 100, .speed = 6, .motor_reversed = true},
       [](SimCore& c) { EXPECT_FALSE(c.Target(250)); },
       hardware::Direction::Right},
      {"motor leads swapped, manual",
       {.angle = 100, .speed = 6, .motor_reversed = true},
       [](SimCore& c) { EXPECT_FALSE(c.Manual(Turn::Left)); },
       hardware::Direction::Left},
      {"motor leads swapped, slow rotor",
       {.angle = 100, .speed = 2, .motor_reversed = true},
       [](SimCore& c) { EXPECT_FALSE(c.Absolute(400)); },
       hardware::Direction::Right},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SimCore c(k.rig);
    const double start = c.rig().Angle();
    k.start(c);
    ASSERT_TRUE(c.Settle());
    EXPECT_EQ(c.Count(kWrongWay), 1);
    EXPECT_EQ(c.Count("🧘 Sanftes Stoppen gestartet..."), 1);
    EXPECT_EQ(c.Count("⚠️ PWM-Loop reagiert nicht – Zwangsstopp"), 0);
    EXPECT_TRUE(c.PinsLow());
    EXPECT_EQ(Runs(c), 1);
    // Within a few degrees: more than 3 and what the soft stop coasts.
    EXPECT_LT(std::fabs(c.rig().Angle() - start), 12);
    EXPECT_EQ(c.snap().latch, kWrongWay);
    EXPECT_EQ(c.snap().latch_direction, k.latched);
    EXPECT_EQ(c.Status().hindrance.guard, kWrongWay);
  }
}

TEST(Guards, WrongWayWatchLeavesTheDeadManMotionToTheOperator) {
  // The way to reach the ends when the angle runs backwards: the operator
  // holds the button and watches the mast.
  SimCore c({.angle = 100, .speed = 6, .min_voltage = 3, .max_voltage = 1});
  for (int i = 0; i < 15; ++i) {
    EXPECT_FALSE(c.Manual(Turn::Right, ManualKind::DeadMan));
    c.Run(300ms);
  }
  EXPECT_GT(c.rig().Angle(), 120);
  EXPECT_EQ(c.Count(kWrongWay), 0);
  EXPECT_FALSE(c.Stop());
  ASSERT_TRUE(c.Settle());
}

TEST(Guards, StallHoldsAgainstRepeatedTargets) {
  // A tracker sends the same position every second for 25 s while an
  // obstacle blocks the way: one stall, then nothing drives against it.
  SimCore c({.angle = 185, .speed = 6, .block = 190});
  std::vector<rotator::Outcome> replies;
  for (int i = 0; i < 25; ++i) {
    replies.push_back(c.Absolute(250));
    c.Run(1s);
  }
  ASSERT_TRUE(c.Settle());
  EXPECT_EQ(c.Count(kStall), 1);
  EXPECT_EQ(Runs(c), 1);
  EXPECT_TRUE(c.PinsLow());
  // Accepted until the stall, refused with its line after it.
  const int stalled_at = c.Find(kStall);
  ASSERT_GE(stalled_at, 0);
  int refused = 0;
  for (const auto& o : replies) {
    if (o) {
      ExpectRefused(o, kStall);
      ++refused;
    }
  }
  EXPECT_GE(refused, 15);
  EXPECT_FALSE(replies.back().text.empty());
  // The enable line never went high again after the stop.
  const auto highs = c.Edges(wiring::kEnable, true);
  const auto stops = c.Edges(wiring::kIn2, false);
  ASSERT_FALSE(stops.empty());
  EXPECT_LT(highs.back(), stops.back());

  // The other way is free.
  EXPECT_FALSE(c.Absolute(150));
  ASSERT_TRUE(c.Settle());
  EXPECT_NEAR(c.rig().Angle(), 150, 2.5);
  // Still latched to the right, for a locator's bearing (180°) too.
  ExpectRefused(c.Absolute(250), kStall);
  ExpectRefused(PointAt(c, "JJ00AA", "JI00AA").failure, kStall);
}

TEST(Guards, TheOperatorClearsALatchedGuard) {
  InScratchDir here;
  struct Case {
    const char* what;
    std::function<void(SimCore&)> act;
  } cases[] = {
      {"STOP", [](SimCore& c) { EXPECT_FALSE(c.Stop()); }},
      {"a manual motion",
       [](SimCore& c) {
         EXPECT_FALSE(c.Manual(Turn::Left));
         c.Run(500ms);
         EXPECT_FALSE(c.Stop());
       }},
      {"a dead-man motion",
       [](SimCore& c) {
         EXPECT_FALSE(c.Manual(Turn::Left, ManualKind::DeadMan));
         c.Run(300ms);
       }},
      // The obstacle's place becomes 0°: the target is still to the right.
      {"a new calibration",
       [](SimCore& c) { EXPECT_FALSE(Calibrate(c, rotator::CalibrationEnd::Min).failure); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SimCore c({.angle = 185, .speed = 6, .block = 190});
    EXPECT_FALSE(c.Target(250));
    ASSERT_TRUE(c.RunUntil([&] { return c.Count(kStall) == 1; }, 20s));
    ASSERT_TRUE(c.Settle());
    ExpectRefused(c.Target(250), kStall);
    k.act(c);
    ASSERT_TRUE(c.Settle());
    EXPECT_EQ(c.snap().latch, "");
    EXPECT_FALSE(c.Target(250));
    EXPECT_EQ(c.snap().goal, Goal::Target);
    EXPECT_FALSE(c.Stop());
    ASSERT_TRUE(c.Settle());
  }
}

TEST(Guards, SelfMotionIsOnlyWhatTheMotorDidNotCause) {
  SimCore c({.angle = 100, .speed = 20});
  // A move that nobody polled: the first status after it sees no self-motion.
  EXPECT_FALSE(c.Target(200));
  ASSERT_TRUE(c.Settle());
  EXPECT_FALSE(c.Status().failure);
  EXPECT_EQ(CountPrefix(c.Lines(), "Eigenbewegung"), 0);
  // The wind turns the mast while the motor stands.
  const double before = c.rig().Angle();
  c.rig().SetAngle(before + 10);
  EXPECT_FALSE(c.Status().failure);
  const auto lines = c.Lines();
  ASSERT_EQ(CountPrefix(lines, "Eigenbewegung"), 1);
  EXPECT_EQ(CountPrefix(lines, "Eigenbewegung um 10.0 von "), 1) << lines.back();
}

}  // namespace
}  // namespace kestrava::testing
