// The mast's brake on simulated time: released before the bridge drives,
// applied after the mast stands or at once at STOP's end, never driven
// against, and applied by every exit path, for brakes released by a high
// line and by a low one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kBrake = 5;
constexpr double kReleaseMs = 300;
constexpr double kEngageMs = 2000;

bool Released(bool level, bool release_high) {
  return level == release_high;
}

// What the rig's pin changes show about the brake.
struct BrakeTrace {
  std::vector<std::string> faults;  // breaches of the sequence, in words
  int releases = 0;
  int applications = 0;
  double last_applied = -1;     // ms of the last application
  double last_bridge_low = -1;  // ms the bridge's last line went low
  double applied_at_angle = NAN;
};

// The brake starts applied (the motor requests it so). A bridge line may
// rise only once the brake has been released for the release time, and the
// brake may be applied only while all bridge lines are low.
BrakeTrace Walk(const std::vector<sim::PinEvent>& events, bool release_high) {
  BrakeTrace t;
  bool released = false;
  double released_at = 0;
  bool bridge[sim::kLines] = {};
  for (const auto& e : events) {
    if (e.pin == kBrake) {
      const bool now = Released(e.level, release_high);
      if (now == released) continue;
      released = now;
      if (now) {
        ++t.releases;
        released_at = e.ms;
        continue;
      }
      ++t.applications;
      t.last_applied = e.ms;
      t.applied_at_angle = e.angle;
      for (int pin : {wiring::kIn1, wiring::kIn2, wiring::kEnable}) {
        if (bridge[pin]) t.faults.push_back(fmt::format("applied at {} ms with pin {} high", e.ms, pin));
      }
      continue;
    }
    bridge[e.pin] = e.level;
    if (!e.level) {
      t.last_bridge_low = e.ms;
      continue;
    }
    if (!released) {
      t.faults.push_back(fmt::format("pin {} high at {} ms against the brake", e.pin, e.ms));
    } else if (e.ms - released_at < kReleaseMs) {
      t.faults.push_back(
          fmt::format("pin {} high {} ms after the release", e.pin, e.ms - released_at));
    }
  }
  return t;
}

SimCoreOptions BrakeRig(bool release_high, double angle = 0) {
  SimCoreOptions o;
  o.angle = angle;
  o.brake_pin = kBrake;
  o.brake_release_high = release_high;
  return o;
}

bool Applied(SimCore& c, bool release_high) {
  return !Released(c.rig().Level(kBrake), release_high);
}

// Moves, a reversal, manual motions and STOPs on the ideal rig and on the
// heavy array: the sequence holds throughout, nothing ever drives against
// the brake, and a move's end applies it only once the mast has stood for
// the engage time.
TEST(Brake, SequenceHoldsForMovesReversalsAndStops) {
  struct Case {
    const char* name;
    double inertia;  // seconds; 0: the ideal rig
  } rigs[] = {{"ideal", 0}, {"heavy array", 4 / (0.3 * 12)}};
  for (const auto& rig : rigs) {
    for (bool release_high : {true, false}) {
      SCOPED_TRACE(::testing::Message() << rig.name << (release_high ? ", released high" : ", released low"));
      SimCoreOptions o = BrakeRig(release_high);
      o.inertia = rig.inertia;
      o.speed = 12;
      SimCore c(o);
      EXPECT_TRUE(Applied(c, release_high));

      // A move: released once, applied after the mast stands.
      EXPECT_FALSE(c.Target(100));
      ASSERT_TRUE(c.Settle());
      c.Run(30s);
      BrakeTrace t = Walk(c.rig().PinEvents(), release_high);
      EXPECT_EQ(t.releases, 1);
      EXPECT_EQ(t.applications, 1);
      EXPECT_GE(t.last_applied - t.last_bridge_low, kEngageMs);
      EXPECT_NEAR(t.applied_at_angle, c.rig().Angle(), 0.05) << "applied on a turning mast";

      // A reversal: the brake stays released between the two runs.
      EXPECT_FALSE(c.Target(250));
      ASSERT_TRUE(c.RunUntil([&] { return c.rig().Angle() > 160; }));
      EXPECT_FALSE(c.Target(120));
      ASSERT_TRUE(c.Settle());
      c.Run(30s);
      t = Walk(c.rig().PinEvents(), release_high);
      EXPECT_EQ(t.releases, 2);
      EXPECT_EQ(t.applications, 2);
      EXPECT_GE(c.Count("↩️ Richtungswechsel erkannt → StopSoft()"), 1);

      // A manual motion ended by STOP: applied at once when the bridge is low.
      EXPECT_FALSE(c.Manual(rotator::Turn::Left));
      c.Run(3s);
      EXPECT_FALSE(c.Stop());
      ASSERT_TRUE(c.Settle());
      t = Walk(c.rig().PinEvents(), release_high);
      EXPECT_EQ(t.applications, 3);
      EXPECT_DOUBLE_EQ(t.last_applied, t.last_bridge_low);

      // STOP while the brake is being released: the bridge never drives.
      const auto runs = c.Edges(wiring::kEnable, true).size();
      EXPECT_FALSE(c.Target(300));
      c.Run(100ms);
      EXPECT_FALSE(c.Stop());
      ASSERT_TRUE(c.Settle());
      c.Run(5s);
      EXPECT_EQ(c.Edges(wiring::kEnable, true).size(), runs);

      // STOP while the brake waits for the engage time after a move: at once.
      EXPECT_FALSE(c.Target(120));
      ASSERT_TRUE(c.Settle());
      EXPECT_FALSE(Applied(c, release_high));
      EXPECT_FALSE(c.Stop());
      EXPECT_TRUE(Applied(c, release_high));

      t = Walk(c.rig().PinEvents(), release_high);
      EXPECT_TRUE(t.faults.empty()) << ::testing::PrintToString(t.faults);
      EXPECT_EQ(c.rig().BrakeFaults(), 0);
      EXPECT_EQ(c.Count("⚠️ Bremse angezogen – Motor bleibt aus"), 0);
      EXPECT_TRUE(c.PinsLow());
      EXPECT_TRUE(Applied(c, release_high));
    }
  }
}

// The times are the core's settings, changed at once and logged.
TEST(Brake, TimesTakeEffectAtTheNextRunAndAreLogged) {
  SimCore c(BrakeRig(true));
  c.core().SetBrakeTimes(1000ms, 500ms);
  c.Run(1ms);
  EXPECT_EQ(c.Count("⚙️  Bremse lösen vor dem Fahren: 300 ms → 1000 ms"), 1);
  EXPECT_EQ(c.Count("⚙️  Bremse anziehen nach dem Stillstand: 2000 ms → 500 ms"), 1);
  EXPECT_FALSE(c.Target(30));
  ASSERT_TRUE(c.Settle());
  c.Run(10s);
  const auto release = c.Edges(kBrake, true);
  const auto apply = c.Edges(kBrake, false);
  const auto drive = c.Edges(wiring::kIn2, true);
  ASSERT_EQ(release.size(), 1u);
  ASSERT_EQ(apply.size(), 1u);
  ASSERT_FALSE(drive.empty());
  EXPECT_GE(drive.front() - release.front(), 1000);
  EXPECT_LT(drive.front() - release.front(), 1250);  // a reading besides, no more
  const double stood = c.Edges(wiring::kIn2, false).back();
  EXPECT_GE(apply.front() - stood, 500);
  EXPECT_LT(apply.front() - stood, 500 + 1000);  // the settling readings besides
}

// The motor itself refuses to drive against an applied brake, and each of
// its exit paths leaves the brake applied after the bridge is low.
TEST(Brake, MotorNeverDrivesAgainstItAndEveryExitAppliesIt) {
  enum class Exit { Close, FatalSignal };
  for (bool release_high : {true, false}) {
    for (Exit exit : {Exit::Close, Exit::FatalSignal}) {
      SCOPED_TRACE(::testing::Message() << (release_high ? "released high, " : "released low, ")
                                        << (exit == Exit::Close ? "Close" : "fatal signal"));
      LogCapture log;
      ScratchDir dir;
      sim::RigConfig rc;
      rc.trace_path = (dir / "trace").string();
      rc.brake_pin = kBrake;
      rc.brake_release_high = release_high;
      sim::Rig rig(rc);
      auto motor = hardware::NewMotorOn(rig.OpenGpio());
      ASSERT_FALSE(motor->AttachBrake(kBrake, release_high));
      EXPECT_EQ(rig.Level(kBrake), !release_high) << "requested applied";
      EXPECT_FALSE(motor->BrakeReleased());

      motor->Begin(hardware::Direction::Right);
      EXPECT_FALSE(rig.Level(wiring::kIn2));
      const auto lines = log.Lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "⚠️ Bremse angezogen – Motor bleibt aus"), 1);
      EXPECT_EQ(rig.BrakeFaults(), 0);

      motor->SetBrakeReleased(true);
      EXPECT_EQ(rig.Level(kBrake), release_high);
      motor->Begin(hardware::Direction::Right);
      EXPECT_TRUE(rig.Level(wiring::kIn2));
      // Never applied under a run.
      motor->SetBrakeReleased(false);
      EXPECT_EQ(rig.Level(kBrake), release_high);

      if (exit == Exit::Close) {
        motor->Close();
      } else {
        motor->DriveSafeForExit();
      }
      EXPECT_EQ(rig.Level(kBrake), !release_high);
      for (std::uint8_t pin : {wiring::kIn1, wiring::kIn2, wiring::kEnable})
        EXPECT_FALSE(rig.Level(pin)) << int{pin};
      // The bridge's lines went low before the brake was applied: the
      // trace's last change is the brake's.
      std::istringstream trace(dir.Read("trace"));
      int last_pin = -1;
      double ms, angle;
      for (int pin, level; trace >> ms >> pin >> level >> angle;) last_pin = pin;
      EXPECT_EQ(last_pin, kBrake);
      if (exit == Exit::FatalSignal) motor->Close();
    }
  }
}

}  // namespace
}  // namespace kestrava::testing
