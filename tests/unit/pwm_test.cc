// The PWM on the enable line and the motor around it, observed on the
// simulated rig's pins: the cycle on simulated time (exact edges), and the
// board's real-time thread once through a whole run.
#include "hardware/pwm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <memory>
#include <vector>

#include "hardware/motor.h"
#include "platform/wiring.h"
#include "sim/rig.h"
#include "support/sim_core.h"

namespace kestrava::hardware {
namespace {

using namespace std::chrono_literals;
using testing::LoopPwm;
using wiring::kEnable;
using wiring::kIn1;
using wiring::kIn2;

// A motor on a rig, its PWM on simulated time.
struct Bench {
  Bench() : rig(Config()) {
    motor = NewMotorOn(rig.OpenGpio(), [this](PwmShared& s) {
      return std::make_unique<LoopPwm>(loop, s);
    });
    motor->Attach(loop, [this](PwmExit e) { ends.push_back(e); });
    rig.RecordPins(true);
  }
  std::int64_t NowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(loop.Now().time_since_epoch())
        .count();
  }
  // A reading of `angle` taken now, the mast standing.
  void Reading(double angle) { motor->SetPosition(angle, NowNs(), 0); }
  sim::RigConfig Config() {
    sim::RigConfig c;
    c.clock = [this] { return loop.Now(); };
    return c;
  }
  // Enable's high times in ms within the events recorded so far.
  std::vector<double> HighTimes() const {
    std::vector<double> highs;
    double up = -1;
    for (const auto& e : rig.PinEvents()) {
      if (e.pin != kEnable) continue;
      if (e.level) {
        up = e.ms;
      } else if (up >= 0) {
        highs.push_back(e.ms - up);
        up = -1;
      }
    }
    return highs;
  }

  testing::LogCapture log;
  SimLoop loop;
  sim::Rig rig;
  std::unique_ptr<Motor> motor;
  std::vector<PwmExit> ends;
};

TEST(Pwm, DutySetsTheHighTimeOfEveryEightMillisecondPeriod) {
  struct Case {
    int duty;
    double high_ms;  // per period; 0: enable never goes high
  } cases[] = {{0, 0}, {30, 2.4}, {50, 4.0}, {100, 8.0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.duty);
    Bench b;
    b.motor->Begin(Direction::Right);
    b.motor->SetDuty(k.duty);
    b.loop.RunFor(800ms);
    const auto highs = b.HighTimes();
    if (k.high_ms == 0) {
      EXPECT_TRUE(highs.empty());
      EXPECT_FALSE(b.rig.Level(kEnable));
      continue;
    }
    ASSERT_GE(highs.size(), 99u);
    for (double h : highs) EXPECT_NEAR(h, k.high_ms, 1e-6);
    const auto rises = [&] {
      std::vector<double> at;
      for (const auto& e : b.rig.PinEvents())
        if (e.pin == kEnable && e.level) at.push_back(e.ms);
      return at;
    }();
    for (std::size_t i = 1; i < rises.size(); ++i) EXPECT_NEAR(rises[i] - rises[i - 1], 8.0, 1e-6);
  }
}

TEST(Pwm, EndLimitsAreStrictAndOnlyTheOneAhead) {
  struct Case {
    Direction dir;
    double angle;
    bool ends;
  } cases[] = {
      {Direction::Left, -90, false},   {Direction::Left, -90.01, true},
      {Direction::Right, 450, false},  {Direction::Right, 450.01, true},
      {Direction::Right, -100, false},  // beyond the other limit: may drive back
      {Direction::Left, 460, false},    {Direction::Right, NAN, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.angle);
    Bench b;
    b.Reading(k.angle);
    b.motor->Begin(k.dir);
    b.motor->SetDuty(100);
    b.loop.RunFor(100ms);
    EXPECT_EQ(!b.ends.empty(), k.ends);
    EXPECT_EQ(b.motor->PwmLive(), !k.ends);
    if (k.ends) {
      EXPECT_EQ(b.ends[0], PwmExit::Limit);
      // Started beyond the limit: enable never went high.
      EXPECT_TRUE(b.HighTimes().empty());
      EXPECT_FALSE(b.rig.Level(kEnable));
    }
  }
}

TEST(Pwm, TheLimitTestUsesTheAnglePredictedFromTheLastReading) {
  // One reading 9° short of the limit, turning towards it at 30°/s, and no
  // reading after it: the cycle ends once the predicted angle passes the
  // limit, 300 ms on, within one period.
  struct Case {
    Direction dir;
    double angle, rate;
    bool ends;
  } cases[] = {
      {Direction::Right, 441, 30, true},
      {Direction::Left, -81, -30, true},
      // Turning away from the limit ahead (the wrong way): the other limit
      // is not this run's to test.
      {Direction::Right, 441, -30, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.angle);
    Bench b;
    b.motor->Begin(k.dir);
    b.motor->SetDuty(100);
    const auto start = b.loop.Now();
    b.motor->SetPosition(k.angle, b.NowNs(), k.rate);
    b.loop.RunUntil([&] { return !b.ends.empty(); }, 1s);
    if (!k.ends) {
      EXPECT_TRUE(b.ends.empty());
      continue;
    }
    ASSERT_EQ(b.ends.size(), 1u);
    EXPECT_EQ(b.ends[0], PwmExit::Limit);
    const double ms = std::chrono::duration<double, std::milli>(b.loop.Now() - start).count();
    EXPECT_GE(ms, 300);
    EXPECT_LE(ms, 308 + 1e-6);
    EXPECT_FALSE(b.rig.Level(kEnable));
  }
}

TEST(Pwm, StopRequestBeatsTheLimitAndFinishWritesAllLinesLow) {
  Bench b;
  b.motor->Begin(Direction::Left);
  EXPECT_TRUE(b.rig.Level(kIn1));
  EXPECT_FALSE(b.rig.Level(kIn2));
  b.motor->SetDuty(100);
  b.loop.RunFor(20ms);
  // Both in the same period: the stop request is looked at first.
  b.Reading(-120);
  b.motor->RequestStop();
  b.loop.RunFor(20ms);
  ASSERT_EQ(b.ends.size(), 1u);
  EXPECT_EQ(b.ends[0], PwmExit::Stopped);
  EXPECT_FALSE(b.rig.Level(kEnable));
  EXPECT_TRUE(b.rig.Level(kIn1));  // the direction stays until the run is finished
  b.motor->Finish();
  for (int pin : {kIn1, kIn2, kEnable}) EXPECT_FALSE(b.rig.Level(pin)) << pin;
  const auto events = b.rig.PinEvents();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 1].pin, kIn1);  // in1 then in2 (enable already low)
}

TEST(Pwm, AFinishedRunsEndIsNotReportedAndANewRunStartsClean) {
  Bench b;
  b.motor->Begin(Direction::Right);
  b.motor->SetDuty(50);
  b.loop.RunFor(30ms);
  b.motor->Finish();  // without a stop request: the cycle learns its run is over
  b.loop.RunFor(30ms);
  EXPECT_TRUE(b.ends.empty());
  EXPECT_FALSE(b.motor->PwmLive());
  EXPECT_FALSE(b.rig.Level(kEnable));
  b.motor->Begin(Direction::Left);
  EXPECT_TRUE(b.motor->PwmLive());
  b.motor->SetDuty(100);
  b.loop.RunFor(30ms);
  EXPECT_TRUE(b.rig.Level(kIn1));
  EXPECT_EQ(b.log.Lines().back().rfind("🔄 PWM-Loop gestartet. Drehrichtung:  left", 0), 0u);
}

TEST(Pwm, BoardThreadRunsStopsOnRequestAndClosesLow) {
  testing::LogCapture log;
  sim::Rig rig(sim::RigConfig{});
  ThreadLoop loop;
  std::unique_ptr<Motor> motor = NewMotorOn(rig.OpenGpio());
  std::promise<PwmExit> ended;
  loop.Post([&] { motor->Attach(loop, [&](PwmExit e) { ended.set_value(e); }); });
  rig.RecordPins(true);
  loop.Post([&] {
    motor->Begin(Direction::Right);
    motor->SetDuty(50);
  });
  ASSERT_TRUE(log.WaitFor("🔄 PWM-Loop gestartet. Drehrichtung:  right"));
  // Wait for a few periods' edges, then ask it to stop.
  for (int i = 0; i < 2000 && rig.PinEvents().size() < 12; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(rig.PinEvents().size(), 12u);
  loop.Post([&] { motor->RequestStop(); });
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), PwmExit::Stopped);
  EXPECT_TRUE(log.WaitFor("🛑 PWM-Loop beendet"));
  loop.Stop();
  motor->Close();
  for (int pin : {kIn1, kIn2, kEnable}) EXPECT_FALSE(rig.Level(pin)) << pin;
  EXPECT_TRUE(rig.GpioReleased());
}

}  // namespace
}  // namespace kestrava::hardware
