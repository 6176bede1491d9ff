// The order in which commands arrive, and what a reply of success promises,
// on the loop's simulated clock over the simulated rig: a STOP wins over
// every command that came before it, even one still waiting for its
// reading; of two manual commands the later wins; a target is taken only
// when the loop will pursue it; a wrong-way latch holds both ways; a
// calibration made invalid at run time behaves as one loaded from the file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

using rotator::Fault;
using rotator::Goal;
using rotator::ManualKind;
using rotator::Outcome;
using rotator::Phase;
using rotator::Turn;

const std::string kRunStart = "🔄 PWM-Loop gestartet";
const std::string kStopLine = "🛑 STOP gedrückt → Motor sanft abbremsen";
const std::string kNewTarget = "🎯 Neuer Zielwinkel";
const std::string kManualActive = "Handbetrieb aktiv – Ziel nicht übernommen";
const std::string kWrongWay = "❌ Rotor dreht falsch herum – Kalibrierung oder Verdrahtung prüfen";

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}
int Runs(const SimCore& c) { return CountPrefix(c.Lines(), kRunStart); }

// A command sent without waiting: its reply lands in `out` when it comes.
using Send = std::function<void(SimCore&, std::optional<Outcome>&)>;

Send ManualCmd(Turn t, ManualKind k = ManualKind::Page) {
  return [t, k](SimCore& c, std::optional<Outcome>& out) {
    c.core().Manual(t, k, [&out](Outcome o) { out = std::move(o); });
  };
}
Send TargetCmd(double deg) {
  return [deg](SimCore& c, std::optional<Outcome>& out) {
    c.core().SetTarget(deg, [&out](Outcome o) { out = std::move(o); });
  };
}
Send AbsoluteCmd(double deg) {
  return [deg](SimCore& c, std::optional<Outcome>& out) {
    c.core().SetAbsoluteTarget(deg, [&out](Outcome o) { out = std::move(o); });
  };
}
Send TrackCmd(double deg) {
  return [deg](SimCore& c, std::optional<Outcome>& out) {
    c.core().Track(deg, [&out](Outcome o) { out = std::move(o); });
  };
}
Send PointAtCmd(const char* from, const char* to) {
  return [from, to](SimCore& c, std::optional<Outcome>& out) {
    c.core().PointAt(from, to, [&out](rotator::Bearing b) { out = std::move(b.failure); });
  };
}

void ExpectRefused(const std::optional<Outcome>& o, const std::string& text) {
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->fault, Fault::Refused);
  EXPECT_EQ(o->text, text);
}

struct Command {
  const char* what;
  Send send;
};

// Every motion command, each one that the loop decides on a reading.
std::vector<Command> MotionCommands() {
  return {
      {"page manual", ManualCmd(Turn::Right)},
      {"dead-man manual", ManualCmd(Turn::Right, ManualKind::DeadMan)},
      {"protocol manual", ManualCmd(Turn::Left, ManualKind::Protocol)},
      {"target", TargetCmd(250)},
      {"absolute target", AbsoluteCmd(400)},
      {"tracked position", TrackCmd(230)},
      {"locator", PointAtCmd("JO62QM", "JO40BA")},
  };
}

TEST(CommandOrder, StopWinsOverEveryCommandStillWaitingForItsReading) {
  // The command arrives, its reading is under way, STOP arrives before the
  // reading ends: the command is answered as stopped and nothing turns, at
  // rest and during a run in the other direction.
  for (bool running : {false, true}) {
    for (const Command& k : MotionCommands()) {
      SCOPED_TRACE(std::string(k.what) + (running ? ", while running left" : ", at rest"));
      SimCore c({.angle = 180, .speed = 12});
      if (running) {
        ASSERT_FALSE(c.Manual(Turn::Left));
        c.Run(2s);
      }
      const int runs = Runs(c);
      const double before = c.rig().Angle();
      std::optional<Outcome> reply, stopped;
      k.send(c, reply);
      c.loop().RunFor(3ms);  // within the command's reading
      ASSERT_FALSE(reply.has_value());
      c.core().Stop([&](Outcome o) { stopped = o; });
      ASSERT_TRUE(c.Settle());
      ExpectRefused(reply, "Gestoppt");
      ASSERT_TRUE(stopped.has_value());
      EXPECT_FALSE(*stopped);
      EXPECT_EQ(Runs(c), runs);
      EXPECT_TRUE(c.PinsLow());
      EXPECT_EQ(c.snap().goal, Goal::None);
      EXPECT_EQ(CountPrefix(c.Lines(), kNewTarget), 0);
      EXPECT_EQ(CountPrefix(c.Lines(), "↪️ Manuell"), 0);
      EXPECT_EQ(CountPrefix(c.Lines(), "↩️ Manuell"), running ? 1 : 0);
      // Nothing drove after STOP: the mast stands where the soft stop left it.
      EXPECT_NEAR(c.rig().Angle(), before, running ? 12 : 0.01);
      c.Run(5s);
      EXPECT_EQ(Runs(c), runs);
    }
  }
}

TEST(CommandOrder, ACommandAfterTheStopIsANewCommand) {
  for (const Command& k : MotionCommands()) {
    SCOPED_TRACE(k.what);
    SimCore c({.angle = 180, .speed = 12});
    std::optional<Outcome> stopped, reply;
    c.core().Stop([&](Outcome o) { stopped = o; });
    k.send(c, reply);  // the same instant, after it
    ASSERT_TRUE(c.RunUntil([&] { return reply.has_value() && stopped.has_value(); }, 1s));
    EXPECT_FALSE(*reply) << reply->text;
    ASSERT_TRUE(c.RunUntil([&] { return Runs(c) == 1; }, 2s));
    EXPECT_FALSE(c.Stop());
    ASSERT_TRUE(c.Settle());
  }
}

TEST(CommandOrder, TheLaterOfTwoManualCommandsWins) {
  // Two clients, both commands waiting for the same reading, and the same
  // with a STOP from a third between them: the order they came in decides.
  struct Case {
    Turn first, second;
    bool stop_between;
    double moving;  // the sign of the mast's motion at the end
  } cases[] = {
      {Turn::Right, Turn::Left, false, -1},
      {Turn::Left, Turn::Right, false, +1},
      {Turn::Left, Turn::Right, true, +1},
      {Turn::Right, Turn::Left, true, -1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << (k.first == Turn::Left ? "left" : "right") << " then "
                                      << (k.second == Turn::Left ? "left" : "right")
                                      << (k.stop_between ? " with STOP between" : ""));
    SimCore c({.angle = 180, .speed = 12});
    std::optional<Outcome> a, b, s;
    ManualCmd(k.first)(c, a);
    if (k.stop_between) c.core().Stop([&](Outcome o) { s = o; });
    ManualCmd(k.second)(c, b);
    ASSERT_TRUE(c.RunUntil([&] { return a.has_value() && b.has_value(); }, 1s));
    if (k.stop_between) {
      ExpectRefused(a, "Gestoppt");
    } else {
      EXPECT_FALSE(*a);
    }
    EXPECT_FALSE(*b);
    c.Run(4s);
    EXPECT_EQ(c.snap().goal, Goal::Manual);
    const double at = c.rig().Angle();
    c.Run(1s);
    EXPECT_GT((c.rig().Angle() - at) * k.moving, 5);
    EXPECT_FALSE(c.Stop());
    ASSERT_TRUE(c.Settle());
  }
}

TEST(CommandOrder, NoTargetIsTakenDuringAManualMotion) {
  // Held, or just sent and still waiting for its reading: the manual motion
  // wins, every kind of target is refused, nothing of it is stored or
  // logged, and the manual motion goes on.
  for (bool waiting : {false, true}) {
    for (const Command& k : std::vector<Command>{{"target", TargetCmd(250)},
                                                 {"absolute target", AbsoluteCmd(400)},
                                                 {"tracked position", TrackCmd(230)},
                                                 {"locator", PointAtCmd("JO62QM", "JO40BA")}}) {
      SCOPED_TRACE(std::string(k.what) + (waiting ? ", manual still waiting" : ", manual held"));
      SimCore c({.angle = 180, .speed = 6});
      std::optional<Outcome> manual, reply;
      ManualCmd(Turn::Left, ManualKind::DeadMan)(c, manual);
      if (!waiting) {
        ASSERT_TRUE(c.RunUntil([&] { return manual.has_value(); }, 1s));
        c.Run(500ms);
        manual.reset();
        ManualCmd(Turn::Left, ManualKind::DeadMan)(c, manual);  // held on
      }
      k.send(c, reply);
      ASSERT_TRUE(c.RunUntil([&] { return reply.has_value() && manual.has_value(); }, 1s));
      EXPECT_FALSE(*manual);
      ExpectRefused(reply, kManualActive);
      EXPECT_EQ(CountPrefix(c.Lines(), kNewTarget), 0);
      EXPECT_NEAR(c.snap().target, 180, 0.5);
      const rotator::Snapshot s = c.snap();
      EXPECT_EQ(s.goal, Goal::Manual);
      EXPECT_EQ(s.phase, Phase::Driving);
      EXPECT_EQ(s.direction, hardware::Direction::Left);
      EXPECT_FALSE(s.move);
      c.Run(300ms);
      EXPECT_EQ(c.snap().direction, hardware::Direction::Left);
      EXPECT_FALSE(c.Stop());
      ASSERT_TRUE(c.Settle());
      EXPECT_EQ(Runs(c), 1);
    }
  }
}

TEST(CommandOrder, NoTargetIsTakenOnAFailingReading) {
  // The sensor fails from the second conversion on: every target is
  // answered with the reading's error, as the position query is, and
  // nothing is stored, logged or started.
  for (const Command& k : std::vector<Command>{{"target", TargetCmd(250)},
                                               {"absolute target", AbsoluteCmd(400)},
                                               {"tracked position", TrackCmd(230)},
                                               {"locator", PointAtCmd("JO62QM", "JO40BA")}}) {
    SCOPED_TRACE(k.what);
    SimCore c({.angle = 180, .speed = 6, .i2c = sim::RigConfig::I2C::FailAfter, .fail_after = 1});
    std::optional<Outcome> reply;
    k.send(c, reply);
    ASSERT_TRUE(c.RunUntil([&] { return reply.has_value(); }, 1s));
    ASSERT_TRUE(*reply);
    EXPECT_EQ(reply->fault, Fault::Failed);
    EXPECT_EQ(reply->text.rfind("Config schreiben fehlgeschlagen: ", 0), 0u) << reply->text;
    EXPECT_EQ(CountPrefix(c.Lines(), kNewTarget), 0);
    EXPECT_EQ(CountPrefix(c.Lines(), "🚀"), 0);
    EXPECT_EQ(c.snap().goal, Goal::None);
    c.Run(2s);
    EXPECT_EQ(Runs(c), 0);
  }
}

TEST(CommandOrder, AWrongWayLatchRefusesAutomaticMotionBothWays) {
  // The motor's leads swapped: the first move runs the wrong way and is
  // stopped; from then on neither side is pursued until the operator acts.
  SimCore c({.angle = 100, .speed = 6, .motor_reversed = true});
  EXPECT_FALSE(c.Absolute(125));
  ASSERT_TRUE(c.Settle());
  ASSERT_EQ(c.Count(kWrongWay), 1);
  const double here = c.rig().Angle();
  for (double to : {here + 25, here - 25, here + 100, here - 60}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(c.Absolute(to).text, kWrongWay);
    EXPECT_EQ(c.Target(to).text, kWrongWay);
    std::optional<Outcome> tracked;
    TrackCmd(to)(c, tracked);
    ASSERT_TRUE(c.RunUntil([&] { return tracked.has_value(); }, 1s));
    ExpectRefused(tracked, kWrongWay);
  }
  c.Run(5s);
  EXPECT_EQ(Runs(c), 1);
  EXPECT_EQ(c.Count(kWrongWay), 1);
  // STOP lets go: the next target is pursued (and runs the wrong way again).
  EXPECT_FALSE(c.Stop());
  ASSERT_TRUE(c.Settle());
  EXPECT_FALSE(c.Absolute(here - 25));
  ASSERT_TRUE(c.Settle());
  EXPECT_EQ(Runs(c), 2);
  EXPECT_EQ(c.Count(kWrongWay), 2);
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

rotator::Calibrated Calibrate(SimCore& c, rotator::CalibrationEnd end) {
  return c.Call<rotator::Calibrated>([&](auto d) { c.core().Calibrate(end, d); });
}

TEST(CommandOrder, BothEndsCalibratedAtOnePlaceActLikeSuchAFile) {
  // An easy slip: both ends taken at the same mast position. The pair maps
  // as the default does, the angle stays a number with the reason beside
  // it, automatic motion is refused and the dead-man motion reaches an end
  // to calibrate again. No change of calibration is reported as a turn of
  // the mast.
  InScratchDir here;
  SimCore c({.angle = 180, .speed = 12});
  EXPECT_FALSE(Calibrate(c, rotator::CalibrationEnd::Min).failure);
  EXPECT_FALSE(Calibrate(c, rotator::CalibrationEnd::Max).failure);  // 2.000 V both
  const rotator::AngleStatus s = c.Status();
  EXPECT_FALSE(s.failure);
  EXPECT_NEAR(s.angle, 2.0 / 3.3 * 360, 0.01);  // the default's mapping
  EXPECT_EQ(s.hindrance.calibration.rfind("Minimum und Maximum liegen weniger als", 0), 0u)
      << s.hindrance.calibration;
  EXPECT_FALSE(c.snap().calibrated);
  EXPECT_EQ(CountPrefix(c.Lines(), "⚠️  Keine gültige Kalibrierung (Minimum und Maximum"), 1);
  for (double to : {100.0, 300.0}) EXPECT_EQ(c.Target(to).text, "Keine gültige Kalibrierung");
  EXPECT_EQ(c.Manual(Turn::Right).text, "Keine gültige Kalibrierung");
  for (int i = 0; i < 15; ++i) {
    EXPECT_FALSE(c.Manual(Turn::Right, ManualKind::DeadMan));
    c.Run(300ms);
  }
  EXPECT_GT(c.rig().Angle(), 210);
  ASSERT_TRUE(c.Settle());
  // The other end, somewhere else: a calibration again.
  EXPECT_FALSE(Calibrate(c, rotator::CalibrationEnd::Max).failure);
  EXPECT_TRUE(c.snap().calibrated);
  c.Status();
  EXPECT_EQ(CountPrefix(c.Lines(), "Eigenbewegung"), 0);
}

TEST(CommandOrder, ARefusedPositionEndsNothingElse) {
  // A tracker keeps sending while the operator holds the dead-man button:
  // its positions are refused, and the operator's motion goes on.
  SimCore c({.angle = 180, .speed = 6});
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(c.Manual(Turn::Right, ManualKind::DeadMan));
    std::optional<Outcome> tracked;
    TrackCmd(150 + i)(c, tracked);
    ASSERT_TRUE(c.RunUntil([&] { return tracked.has_value(); }, 1s));
    ExpectRefused(tracked, kManualActive);
    c.Run(400ms);
    EXPECT_EQ(c.snap().goal, Goal::Manual);
    EXPECT_EQ(c.snap().direction, hardware::Direction::Right);
  }
  EXPECT_EQ(Runs(c), 1);
  EXPECT_EQ(CountPrefix(c.Lines(), kNewTarget), 0);
  EXPECT_GT(c.rig().Angle(), 190);
  ASSERT_TRUE(c.Settle());
}

}  // namespace
}  // namespace kestrava::testing
