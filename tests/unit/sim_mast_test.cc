// The simulated mast: it turns only while the bridge drives, at speed times
// duty, and stops at the mechanical stops and at an obstacle.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "sim/rig.h"
#include "support/sim_rig.h"

namespace kestrava::sim {
namespace {

using namespace std::chrono_literals;

TEST(SimMast, TurnsOnlyWhileTheBridgeDrives) {
  struct Case {
    bool in1, in2, enable;
    int sign;  // direction of the angle
  };
  const Case cases[] = {
      {true, false, true, -1}, {false, true, true, +1}, {true, true, true, 0},
      {false, false, true, 0}, {true, false, false, 0}, {false, true, false, 0},
  };
  constexpr double kSpeed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "in1=" << c.in1 << " in2=" << c.in2 << " en=" << c.enable);
    Rig rig(Config(180, kSpeed));
    auto gpio = Bridge(rig);
    gpio->Write(kIn1, c.in1);
    gpio->Write(kIn2, c.in2);
    const auto before_on = Clock::now();
    gpio->Write(kEnable, c.enable);
    const auto after_on = Clock::now();
    std::this_thread::sleep_for(50ms);
    const auto before_read = Clock::now();
    const double angle = rig.Angle();
    const auto after_read = Clock::now();
    if (c.sign == 0) {
      EXPECT_EQ(angle, 180);
      continue;
    }
    // The rig integrates from the instant of the pin change, so the distance
    // lies between the shortest and the longest time the pin can have been on.
    const double moved = (angle - 180) * c.sign;
    EXPECT_GE(moved, kSpeed * Seconds(before_read - after_on) - 1e-9);
    EXPECT_LE(moved, kSpeed * Seconds(after_read - before_on) + 1e-9);
  }
}

TEST(SimMast, StopsAtTheMechanicalStopsAndLeavesThemAtOnce) {
  constexpr double kSpeed = 1000;
  struct Case {
    double start;
    bool right;
    double stop;
  };
  for (const Case& c : {Case{450, true, kMaxAngle}, Case{-90, false, kMinAngle}}) {
    SCOPED_TRACE(c.stop);
    Rig rig(Config(c.start, kSpeed));
    auto gpio = Bridge(rig);
    gpio->Write(kIn1, !c.right);
    gpio->Write(kIn2, c.right);
    gpio->Write(kEnable, true);
    std::this_thread::sleep_for(30ms);  // 30° of travel against 5° of room
    EXPECT_EQ(rig.Angle(), c.stop);
    // Reversing starts from the stop, not from where the mast would be
    // without it.
    const auto before = Clock::now();
    gpio->Write(kIn1, c.right);
    gpio->Write(kIn2, !c.right);
    const auto after = Clock::now();
    std::this_thread::sleep_for(10ms);
    const auto before_read = Clock::now();
    const double away = std::abs(rig.Angle() - c.stop);
    const auto after_read = Clock::now();
    EXPECT_GE(away, kSpeed * Seconds(before_read - after) - 1e-9);
    EXPECT_LE(away, kSpeed * Seconds(after_read - before) + 1e-9);
  }
}

TEST(SimMast, AnObstacleHoldsTheMastOnTheSideItStartsOn) {
  constexpr double kSpeed = 1000;
  struct Case {
    double block;
    bool right;
    double want;
  } cases[] = {
      {185, true, 185},                     // runs into it
      {185, false, 150},                    // free the other way
      {175, false, 175}, {180, true, 180},  // at the start angle: held both ways (ice)
      {180, false, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.block << (c.right ? " right" : " left"));
    RigConfig config = Config(180, kSpeed);
    config.block = c.block;
    Rig rig(config);
    auto gpio = Bridge(rig);
    gpio->Write(kIn1, !c.right);
    gpio->Write(kIn2, c.right);
    gpio->Write(kEnable, true);
    std::this_thread::sleep_for(30ms);
    gpio->Write(kEnable, false);  // stop before the mechanical stops
    if (c.want == 150) {
      EXPECT_LT(rig.Angle(), 155);
    } else {
      EXPECT_EQ(rig.Angle(), c.want);
    }
  }
}

TEST(SimMast, PwmTurnsAtSpeedTimesDuty) {
  constexpr double kSpeed = 60;
  Rig rig(Config(180, kSpeed));
  auto gpio = Bridge(rig);
  rig.RecordPins(true);
  gpio->Write(kIn1, false);
  gpio->Write(kIn2, true);
  // 50 % of an 8 ms period for 40 periods.
  auto next = Clock::now();
  for (int i = 0; i < 40; ++i) {
    gpio->Write(kEnable, true);
    std::this_thread::sleep_until(next += 4ms);
    gpio->Write(kEnable, false);
    std::this_thread::sleep_until(next += 4ms);
  }
  const double end = rig.Angle();
  const auto events = rig.PinEvents();

  // Between a rising and the next falling edge of enable the mast moves by
  // exactly speed × the time between them; while enable is low it stands.
  double on_ms = 0;
  const PinEvent* rise = nullptr;
  const PinEvent* fall = nullptr;
  for (const PinEvent& e : events) {
    if (e.pin != kEnable) continue;
    if (e.level) {
      if (fall) {
        EXPECT_DOUBLE_EQ(e.angle, fall->angle);
      }
      rise = &e;
    } else {
      ASSERT_NE(rise, nullptr);
      EXPECT_NEAR(e.angle - rise->angle, kSpeed * (e.ms - rise->ms) / 1000, 1e-9);
      on_ms += e.ms - rise->ms;
      fall = &e;
    }
  }
  EXPECT_NEAR(end - 180, kSpeed * on_ms / 1000, 1e-9);
  // The mast turned only while enable was high (how long the test's own
  // sleeps took is the scheduler's affair on a loaded machine).
  EXPECT_GT(on_ms, 0);
}

}  // namespace
}  // namespace kestrava::sim
