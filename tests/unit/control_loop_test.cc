// The control loop on simulated time over the simulated rig: scenarios of
// commands at given times, checked by the rig's pins and mast, the loop's
// published state, and the log lines the product defines.
#include <gtest/gtest.h>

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

const std::string kStarted = "🚀 Starte Bewegung zum Zielwinkel ...";
const std::string kMoveDone = "🏁 Bewegung abgeschlossen.";
const std::string kSoft = "🧘 Sanftes Stoppen gestartet...";
const std::string kStopped = "✅ Motor gestoppt.";
const std::string kPwmEnd = "🛑 PWM-Loop beendet";
const std::string kFull = "⚡️ Vollgas erreicht: 100%";
const std::string kNoAnswer = "⚠️ PWM-Loop reagiert nicht – Zwangsstopp";
const std::string kReverse = "↩️ Richtungswechsel erkannt → StopSoft()";
const std::string kLimit = "🏁 Endanschlag erreicht.";
const std::string kRightEnd = "🚫 Rechtsanschlag erreicht.";
const std::string kLeftEnd = "🚫 Linksanschlag erreicht.";

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

TEST(ControlLoop, MoveRampsOnceStopsSoftlyAndArrives) {
  SimCore c({.angle = 100, .speed = 6});
  ASSERT_FALSE(c.Target(160));
  ASSERT_TRUE(c.Settle());
  EXPECT_NEAR(c.rig().Angle(), 160, 2.5);
  EXPECT_TRUE(c.PinsLow());
  const auto lines = c.Lines();
  EXPECT_EQ(c.Count(kStarted), 1);
  EXPECT_EQ(c.Count(kFull), 1);
  EXPECT_EQ(CountPrefix(lines, "🧘 RampUp d= "), 19);
  EXPECT_EQ(c.Count(kSoft), 1);
  EXPECT_EQ(c.Count(kPwmEnd), 1);
  EXPECT_EQ(c.Count(kNoAnswer), 0);
  // Soft stop, its end, then the move's end.
  EXPECT_LT(c.Find(kSoft), c.Find(kStopped));
  EXPECT_LT(c.Find(kStopped), c.Find(kMoveDone));
  EXPECT_EQ(CountPrefix(lines, "✅ Ziel erreicht bei "), 1);
}

// Fire-and-forget commands: the loop takes them when the test advances it.
void Target(SimCore& c, double deg) { c.core().SetTarget(deg, [](rotator::Outcome) {}); }
void Stop(SimCore& c) { c.core().Stop([](rotator::Outcome) {}); }
void Manual(SimCore& c, Turn t, ManualKind k = ManualKind::Page) {
  c.core().Manual(t, k, [](rotator::Outcome) {});
}
bool PhaseIs(SimCore& c, Phase p) { return c.snap().phase == p; }

// What holds after every scenario: the motor stands with all three lines
// low, every run ended with one soft stop's end or one end limit, and the
// PWM never failed to answer.
void ExpectCleanEnd(SimCore& c) {
  EXPECT_TRUE(c.Settle());
  EXPECT_TRUE(c.PinsLow());
  const auto lines = c.Lines();
  const int runs = CountPrefix(lines, "🔄 PWM-Loop gestartet");
  EXPECT_EQ(c.Count(kStopped), runs);
  EXPECT_EQ(c.Count(kPwmEnd) + c.Count(kLimit), runs);
  EXPECT_EQ(c.Count(kNoAnswer), 0);
  EXPECT_LE(c.Count(kSoft), runs);
}

TEST(ControlLoop, StopInEachState) {
  struct Case {
    const char* state;
    SimCoreOptions rig;
    std::function<void(SimCore&)> reach;  // brings the loop into the state
    int soft_stops;                       // the soft stops the whole scenario logs
  } cases[] = {
      {"idle", {}, [](SimCore&) {}, 0},
      {"ramping up", {},
       [](SimCore& c) {
         Target(c, 300);
         c.Run(500ms);
       },
       1},
      {"at full speed", {},
       [](SimCore& c) {
         Target(c, 300);
         c.Run(3s);
       },
       1},
      {"ramping down for a reversal", {},
       [](SimCore& c) {
         Target(c, 300);
         c.Run(3s);
         Target(c, 100);
         c.Run(500ms);
       },
       1},
      {"in the stop handshake", {},
       [](SimCore& c) {
         Target(c, 300);
         c.Run(3s);
         Target(c, 100);
         ASSERT_TRUE(c.RunUntil([&] { return PhaseIs(c, Phase::Handshake); }));
       },
       1},
      // The run ended there, softly: nothing left to ramp down.
      {"after a manual run ended at the end limit", {.angle = 449.5},
       [](SimCore& c) {
         Manual(c, Turn::Right);
         ASSERT_TRUE(c.RunUntil(
             [&] { return c.Count(kRightEnd) == 1 && PhaseIs(c, Phase::Idle); }));
       },
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    SimCore c(k.rig);
    k.reach(c);
    const int runs = CountPrefix(c.Lines(), "🔄 PWM-Loop gestartet");
    const double before = c.rig().Angle();
    EXPECT_FALSE(c.Stop());
    ExpectCleanEnd(c);
    EXPECT_EQ(c.Count(kSoft), k.soft_stops);
    // Nothing drove again after STOP, and the mast came to rest near where
    // STOP found it (a soft stop from full speed coasts about 5°).
    EXPECT_EQ(CountPrefix(c.Lines(), "🔄 PWM-Loop gestartet"), runs);
    EXPECT_NEAR(c.rig().Angle(), before, 6);
    EXPECT_EQ(c.snap().goal, Goal::None);
    EXPECT_EQ(c.Count(kStarted), c.Count(kMoveDone));
  }
}

TEST(ControlLoop, StopMakesTheAngleTheTargetUnlessATargetCameSince) {
  SimCore c;
  Target(c, 300);
  c.Run(3s);
  EXPECT_FALSE(c.Stop());
  EXPECT_NEAR(c.snap().target, c.snap().angle, 0.5);
  ASSERT_TRUE(c.Settle());

  // A target during STOP's soft stop wins and is pursued once it has ended.
  Target(c, 300);
  c.Run(3s);
  Stop(c);
  c.Run(300ms);
  Target(c, 200);
  ExpectCleanEnd(c);
  EXPECT_NEAR(c.rig().Angle(), 200, 2.5);
  EXPECT_LT(c.Find(kStopped, c.Find("🛑 STOP gedrückt → Motor sanft abbremsen", 0) + 1),
            c.Find(kStarted, c.Find(kStarted) + 1));
}

TEST(ControlLoop, ReversalFromFullSpeedIsOneSoftStop) {
  SimCore c;
  Target(c, 300);
  c.Run(4s);
  Target(c, 100);
  ExpectCleanEnd(c);
  EXPECT_EQ(c.Count(kReverse), 1);
  EXPECT_EQ(c.Count(kSoft), 2);  // the reversal and the arrival
  EXPECT_EQ(c.Count(kFull), 2);  // one ramp per run
  EXPECT_EQ(c.Count(kStarted), 1);
  EXPECT_NEAR(c.rig().Angle(), 100, 2.5);
}

TEST(ControlLoop, AlternatingTargetsNeverOverlapRuns) {
  // A tracker gone mad: the target swings every 500 ms for a minute.
  SimCore c;
  for (int i = 0; i < 120; ++i) {
    Target(c, i % 2 ? 100 : 300);
    c.Run(500ms);
    ASSERT_LE(c.Count(kReverse), c.Count(kSoft));
  }
  ExpectCleanEnd(c);
  EXPECT_EQ(c.Count(kReverse), c.Count(kSoft) - 1);  // every soft stop but the arrival's
  EXPECT_EQ(c.Count(kStarted), 1);                 // one move took every target
}

TEST(ControlLoop, HundredTargetsAtOnceMakeOneMove) {
  SimCore c;
  for (int i = 0; i < 100; ++i) Target(c, 200 + i * 0.5);
  ExpectCleanEnd(c);
  EXPECT_EQ(c.Count(kStarted), 1);
  EXPECT_EQ(CountPrefix(c.Lines(), "🔄 PWM-Loop gestartet"), 1);
  EXPECT_NEAR(c.rig().Angle(), 249.5, 2.5);
}

TEST(ControlLoop, ManualDuringAMoveEndsItAndTurnsTheWayAsked) {
  struct Case {
    Turn turn;
    int soft_stops_before_manual_run;  // a reversal needs one
    double moving;                     // the sign of the mast's motion afterwards
  } cases[] = {{Turn::Left, 1, -1}, {Turn::Right, 0, +1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.turn == Turn::Left ? "left" : "right");
    SimCore c;
    Target(c, 250);
    c.Run(3s);
    EXPECT_FALSE(c.Manual(k.turn));
    c.Run(4s);
    EXPECT_EQ(c.snap().goal, Goal::Manual);
    EXPECT_FALSE(c.snap().move);
    EXPECT_EQ(c.Count(kMoveDone), 1);
    EXPECT_EQ(c.Count(kSoft), k.soft_stops_before_manual_run);
    EXPECT_EQ(CountPrefix(c.Lines(), "✅ Ziel erreicht"), 0);
    const double a = c.rig().Angle();
    c.Run(1s);
    EXPECT_GT((c.rig().Angle() - a) * k.moving, 3);  // at full speed the way asked
    EXPECT_EQ(c.rig().Level(wiring::kIn1), k.turn == Turn::Left);
    EXPECT_FALSE(c.Stop());
    ExpectCleanEnd(c);
  }
}

TEST(ControlLoop, DeadManMotionLastsWhileRepeatedAndEndsWithoutThem) {
  SimCore c;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(c.Manual(Turn::Right, ManualKind::DeadMan));
    c.Run(300ms);
  }
  EXPECT_EQ(c.Count("↪️ Manuell nach rechts"), 1);
  EXPECT_EQ(CountPrefix(c.Lines(), "🔄 PWM-Loop gestartet"), 1);
  EXPECT_EQ(c.Count(kSoft), 0);
  // The repeats stop: within 1 s the motion ends by itself.
  const auto mark = c.loop().Now();
  ASSERT_TRUE(c.RunUntil([&] { return PhaseIs(c, Phase::RampingDown); }, 2s));
  EXPECT_LE(c.loop().Now() - mark, 1s);
  ExpectCleanEnd(c);
  EXPECT_EQ(c.Count("🛑 STOP gedrückt → Motor sanft abbremsen"), 0);
}

TEST(ControlLoop, ManualRunEndingAtTheLimitLeavesTheMotorIdle) {
  // Both ends, from the page and from the network protocol: the run ends
  // while ramping up with a soft stop short of the limit, with all three
  // lines low and nothing pursued, so the next command works at once.
  struct Case {
    double angle;
    Turn turn, back;
    ManualKind kind;
    std::string line;
  } cases[] = {
      {449.8, Turn::Right, Turn::Left, ManualKind::Page, kRightEnd},
      {-89.8, Turn::Left, Turn::Right, ManualKind::Protocol, kLeftEnd},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.angle);
    SimCore c({.angle = k.angle, .speed = 6});
    EXPECT_FALSE(c.Manual(k.turn, k.kind));
    ASSERT_TRUE(c.RunUntil([&] { return c.Count(k.line) == 1 && PhaseIs(c, Phase::Idle); }, 5s));
    EXPECT_EQ(c.snap().fault, k.line);
    EXPECT_TRUE(c.PinsLow());
    EXPECT_EQ(c.snap().phase, Phase::Idle);
    EXPECT_EQ(c.snap().goal, Goal::None);
    EXPECT_EQ(c.Count(kStopped), 1);
    c.Run(2s);
    EXPECT_TRUE(c.PinsLow());
    EXPECT_NEAR(c.rig().Angle(), k.angle, 2);
    // The other way starts at once: no soft stop of a motor nobody drives.
    const auto before = c.loop().Now();
    EXPECT_FALSE(c.Manual(k.back, k.kind));
    ASSERT_TRUE(c.RunUntil([&] { return std::fabs(c.rig().Angle() - k.angle) > 2; }, 10s));
    EXPECT_LT(c.loop().Now() - before, 1500ms);
    EXPECT_EQ(c.Count(kReverse), 0);
    EXPECT_EQ(c.Count(kSoft), 1);  // the limit's
    EXPECT_FALSE(c.Stop());
    ExpectCleanEnd(c);
    // And a target right after the limit is pursued at once.
    EXPECT_FALSE(c.Target(k.angle > 0 ? 430 : -70));
    ExpectCleanEnd(c);
    EXPECT_NEAR(c.rig().Angle(), k.angle > 0 ? 430 : -70, 2.5);
  }
}

TEST(ControlLoop, ManualAtTheLimitRepliesOnceTheMotorStands) {
  // The mast beyond the right limit, a slow run back left under way: a
  // request to the right takes the limit path and replies once the run's
  // soft stop has ended.
  SimCore c({.angle = 453, .speed = 0.5});
  EXPECT_FALSE(c.Manual(Turn::Left));
  ASSERT_TRUE(c.RunUntil([&] { return c.Count(kFull) == 1; }, 5s));
  bool replied = false;
  c.core().Manual(Turn::Right, ManualKind::Page, [&](rotator::Outcome o) {
    EXPECT_FALSE(o);
    EXPECT_TRUE(c.PinsLow());  // the soft stop has ended
    replied = true;
  });
  ASSERT_TRUE(c.RunUntil([&] { return replied; }, 5s));
  EXPECT_EQ(c.Count("🚫 Rechtsanschlag erreicht."), 1);
  EXPECT_EQ(c.Count(kSoft), 1);
  // The network protocol's motion is refused there instead.
  const rotator::Outcome o = c.Manual(Turn::Right, ManualKind::Protocol);
  EXPECT_EQ(o.fault, rotator::Fault::BadInput);
  EXPECT_EQ(o.text, "Endanschlag");
  ExpectCleanEnd(c);
}

TEST(ControlLoop, ReadingsThatFailOrAreNoAngleEndTheMove) {
  const std::string kFailed = "Fehler beim Lesen des Winkels: Config schreiben fehlgeschlagen: ";
  struct Case {
    const char* what;
    SimCoreOptions rig;
    std::function<void(SimCore&)> meanwhile;  // during the move
    std::string line;                         // the line that ends the move
  } cases[] = {
      // Conversions 1 and 2 are the start and the move's first step; after
      // them the move's steps and the watch take turns, so one of these
      // fails a step's reading and another the watch's: either ends the move.
      {"sensor failing mid-move (8)", {.i2c = sim::RigConfig::I2C::FailAt, .fail_at = {8}}, {},
       kFailed},
      {"sensor failing mid-move (9)", {.i2c = sim::RigConfig::I2C::FailAt, .fail_at = {9}}, {},
       kFailed},
      {"sensor failing mid-move (15)", {.i2c = sim::RigConfig::I2C::FailAt, .fail_at = {15}}, {},
       kFailed},
      {"a status request's reading failing mid-move",
       {.i2c = sim::RigConfig::I2C::FailAt, .fail_at = {6}},
       [](SimCore& c) {
         c.Run(100ms);
         c.core().Status([](rotator::AngleStatus) {});
       },
       kFailed},
      {"calibration points made equal mid-move", {},
       [](SimCore& c) {
         c.Run(1s);
         c.ads().calibration().SetMinVoltage(2);
         c.ads().calibration().SetMaxVoltage(2);
       },
       "❌ Ungültiger Winkel – Kalibrierung prüfen"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SimCore c(k.rig);
    Target(c, 300);
    if (k.meanwhile) k.meanwhile(c);
    ExpectCleanEnd(c);
    EXPECT_EQ(CountPrefix(c.Lines(), k.line), 1);
    EXPECT_EQ(CountPrefix(c.Lines(), "🔄 PWM-Loop gestartet"), 1);
    EXPECT_EQ(c.Count(kMoveDone), 1);
    EXPECT_LT(CountPrefix(c.Lines(), "⚡️"), 2);
    // The move has ended for good, and says why.
    EXPECT_EQ(c.snap().fault.rfind(k.line, 0), 0u) << c.snap().fault;
    c.Run(10s);
    EXPECT_EQ(CountPrefix(c.Lines(), "🔄 PWM-Loop gestartet"), 1);
    EXPECT_EQ(c.Count(kStarted), 1);
    EXPECT_FALSE(c.snap().move);
    EXPECT_EQ(c.Status().hindrance.ended.rfind(k.line, 0), 0u);
  }
}

TEST(ControlLoop, BlockedRotorStopsOnce) {
  SimCore c({.angle = 180, .speed = 6, .block = 183});
  EXPECT_FALSE(c.Manual(Turn::Right));
  ASSERT_TRUE(c.RunUntil([&] { return c.Count("❌ Rotor blockiert – Motor gestoppt") == 1; }, 20s));
  ExpectCleanEnd(c);
  EXPECT_EQ(CountPrefix(c.Lines(), "🔄 PWM-Loop gestartet"), 1);
}

TEST(ControlLoop, AbsoluteTargetsUseTheOverlap) {
  struct Case {
    double start, target, arrive;
  } cases[] = {
      {38.6, 400, 400},  // into the overlap past north
      {300, -60, -60},   // the other way round into the left overlap
      {416, 0, 0},       // parking from the overlap goes back to 0, not to 360
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    SimCore c({.angle = k.start, .speed = 20});
    EXPECT_FALSE(c.Absolute(k.target));
    ExpectCleanEnd(c);
    EXPECT_NEAR(c.rig().Angle(), k.arrive, 3);
  }
  // The azimuth target treats 360° apart as arrived, as it always has.
  SimCore c({.angle = 416, .speed = 20});
  EXPECT_FALSE(c.Target(0));
  ExpectCleanEnd(c);
  EXPECT_NEAR(c.rig().Angle(), 361, 3);
}

TEST(ControlLoop, TargetsOutsideTheRangeChangeNothing) {
  SimCore c;
  for (double bad : {-90.5, 450.5, double(NAN), double(INFINITY)}) {
    for (bool absolute : {false, true}) {
      const rotator::Outcome o = absolute ? c.Absolute(bad) : c.Target(bad);
      EXPECT_EQ(o.fault, rotator::Fault::BadInput);
      EXPECT_EQ(o.text, "Ungültiger Winkel");
    }
  }
  c.Run(1s);
  EXPECT_EQ(c.Count(kStarted), 0);
  EXPECT_NEAR(c.snap().target, 180, 0.1);
}

TEST(ControlLoop, TenMinutesOfMotionOnSimulatedTime) {
  // From the left end to the right at 1°/s: about nine minutes of mast
  // motion, 67,000 PWM periods.
  SimCore c({.angle = -85, .speed = 1});
  EXPECT_FALSE(c.Absolute(445));
  ExpectCleanEnd(c);
  EXPECT_NEAR(c.rig().Angle(), 445, 2.5);
  EXPECT_GT(c.loop().Now() - EventLoop::Clock::time_point(std::chrono::hours(1)), 500s);
}

}  // namespace
}  // namespace kestrava::testing
