// A run of the motor: its log, its ramps, the PWM signal on the pins and the
// end limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hardware/motor.h"
#include "platform/wiring.h"
#include "support/motor_rig.h"

namespace kestrava::testing {
namespace {

using hardware::Direction;
using Clock = std::chrono::steady_clock;
constexpr Direction L = Direction::Left, R = Direction::Right;

using MotorRunTest = MotorFixture;

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(MotorRunTest, LogOfARun) {
  motor().Run(L, 30);
  ASSERT_TRUE(log_.WaitFor(Full(30)));
  motor().StopSoft();
  EXPECT_EQ(Joined(log_.Lines()),
            "🔄 PWM-Loop gestartet. Drehrichtung:  left\n"
            "🧘 RampUp d= 5\n"
            "🧘 RampUp d= 10\n"
            "🧘 RampUp d= 15\n"
            "🧘 RampUp d= 20\n"
            "🧘 RampUp d= 25\n"
            "⚡️ Vollgas erreicht: 30%\n"
            "🧘 Sanftes Stoppen gestartet...\n"
            "🧘 RampDown d= 25\n"
            "🧘 RampDown d= 20\n"
            "🧘 RampDown d= 15\n"
            "🧘 RampDown d= 10\n"
            "🧘 RampDown d= 5\n"
            "🛑 PWM-Loop beendet\n"
            "✅ Motor gestoppt.\n");
}

TEST_F(MotorRunTest, RampUpSequencesThroughRun) {
  struct Case {
    int from, to;
    std::vector<std::string> lines;
    double min_ms;  // 50 ms per pass; the first pass keeps the duty there
  };
  const Case cases[] = {
      {0, 100, Concat({{Started(L)}, UpLines(0, 100), {Full(100)}}), 1000},
      {0, 30, Concat({{Started(L)}, UpLines(0, 30), {Full(30)}}), 300},
      {70, 100, Concat({UpLines(70, 100), {Full(100)}}), 300},
      {100, 50, {Full(50)}, 0},  // not above the duty: written at once
      {0, 42, Concat({{Started(L)}, UpLines(0, 42), {Full(42)}}), 450},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    Renew();
    if (c.from > 0) Drive(L, c.from);
    const std::size_t mark = log_.Mark();
    const auto start = Clock::now();
    motor().Run(L, c.to);
    ASSERT_TRUE(log_.WaitFor(Full(c.to), 1, mark));
    const double ms = MsSince(start);
    EXPECT_EQ(log_.Lines(mark), c.lines);
    EXPECT_EQ(motor().GetPWM(), c.to);
    EXPECT_GE(ms, c.min_ms);  // bench_waits shows how much longer
  }
}

TEST_F(MotorRunTest, RampsOfTheRunUnderWayOnly) {
  // On a stopped motor the public ramps write and log nothing.
  motor().RampUp(50, 5, 1ms);
  motor().RampDown(5, 1ms);
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(motor().GetPWM(), 0);

  // Within a run they step as the ramps of Run and StopSoft do, and the
  // ramp-down leaves the motor running at duty 0.
  Drive(L, 42);
  const std::size_t mark = log_.Mark();
  motor().RampDown(5, 1ms);
  motor().RampUp(10, 5, 1ms);
  motor().RampUp(10, 5, 1ms);  // not above: written at once, line all the same
  EXPECT_EQ(log_.Lines(mark), Concat({DownLines(42), {Up(5), Full(10), Full(10)}}));
  EXPECT_TRUE(motor().IsRunning());
  EXPECT_EQ(motor().GetPWM(), 10);
}

TEST_F(MotorRunTest, PwmWaveformOnThePins) {
  Drive(L, 50);
  rig().RecordPins(true);
  std::this_thread::sleep_for(400ms);
  rig().RecordPins(false);
  std::vector<double> rises, highs;
  double last_rise = -1;
  for (const auto& e : rig().PinEvents()) {
    ASSERT_EQ(e.pin, wiring::kEnable);
    if (e.level) {
      if (last_rise >= 0) rises.push_back(e.ms - last_rise);
      last_rise = e.ms;
    } else if (last_rise >= 0) {
      highs.push_back(e.ms - last_rise);
    }
  }
  ASSERT_GE(rises.size(), 30u);
  // Medians, which a few late wake-ups on a loaded machine leave alone; how
  // precisely the task keeps its times is bench_pwm_timing's figure.
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  EXPECT_NEAR(median(rises), 8.0, 1.0) << "the period is 8 ms";
  EXPECT_NEAR(median(highs), 4.0, 1.0) << "duty 50 is high half the period";
  EXPECT_LT(rig().Angle(), 180) << "left turns the mast towards smaller angles";

  // Duty 100: high all period, with one short low pulse between periods.
  Drive(L, 100);
  const std::size_t before = rig().PinEvents().size();  // the recording keeps adding
  rig().RecordPins(true);
  std::this_thread::sleep_for(100ms);
  rig().RecordPins(false);
  auto events = rig().PinEvents();
  ASSERT_GE(events.size(), before + 16);
  std::vector<double> lows;
  for (std::size_t i = before + 1; i + 1 < events.size(); ++i) {
    if (!events[i].level) lows.push_back(events[i + 1].ms - events[i].ms);
  }
  ASSERT_GE(lows.size(), 5u);
  EXPECT_LT(median(lows), 1.0) << "no wait between the low and the next high write";

  // Duty 0: enable stays low and the task does not wake to write it.
  motor().RampDown(100, 0ns);
  std::this_thread::sleep_for(20ms);
  const std::size_t mark = chip().Mark();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(chip().WritesSince(mark).empty());
  EXPECT_FALSE(rig().Level(wiring::kEnable));
}

TEST_F(MotorRunTest, EndLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Direction direction;
    double angle;
    bool limit;
  };
  const Case cases[] = {
      {L, -90, false}, {L, -90.001, true}, {R, 450, false},  {R, 450.001, true},
      {L, nan, false}, {R, nan, false},    {R, -120, false},  // beyond the left limit: may drive
                                                              // back
      {L, 500, false},  // beyond the right limit: may drive back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.direction) + " at " + std::to_string(c.angle));
    Renew();
    motor().SetCurrAngle(c.angle);
    const std::size_t mark = log_.Mark();
    const std::size_t writes_mark = chip().Mark();
    motor().Run(c.direction, 5);
    ASSERT_TRUE(log_.WaitFor(Full(5), 1, mark));
    if (c.limit) {
      ASSERT_TRUE(log_.WaitFor(kLimit, 1, mark));
      ASSERT_TRUE(WaitUntil([&] { return !motor().Inspect().driving; }));
    } else {
      // A few cycles at duty 5, each one testing the limit.
      ASSERT_TRUE(WaitUntil(
          [&] { return CountHigh(chip().WritesSince(writes_mark), wiring::kEnable) >= 3; }));
    }
    const auto lines = log_.Lines(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], Started(c.direction));
    EXPECT_EQ(Count(lines, kLimit), c.limit ? 1u : 0u);
    EXPECT_EQ(motor().Inspect().driving, !c.limit);
    if (c.limit) {
      // Already beyond at the start: the first cycle ends the task, and
      // enable is never switched high. The run itself stays.
      EXPECT_EQ(CountHigh(chip().WritesSince(writes_mark), wiring::kEnable), 0);
      EXPECT_TRUE(motor().IsRunning());
      EXPECT_EQ(motor().GetDirection(), c.direction);
      EXPECT_EQ(motor().GetPWM(), 5);
    }
  }
}

TEST_F(MotorRunTest, LimitExitEndsTheTaskWithoutWaitingForAReceiver) {
  const int threads = ThreadsOfProcess();
  Drive(R, 10);
  const std::size_t mark = log_.Mark();
  motor().SetCurrAngle(451);
  ASSERT_TRUE(log_.WaitFor(kLimit, 1, mark));
  // The PWM task's thread ends; it would stay if it waited to hand over its
  // report.
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer starts a thread of its own on the way
  EXPECT_TRUE(WaitUntil([&] { return ThreadsOfProcess() <= threads; }))
      << ThreadsOfProcess() << " threads, " << threads << " before";
#else
  (void)threads;
#endif
  EXPECT_TRUE(WaitUntil([&] { return !motor().Inspect().driving; }));
  EXPECT_EQ(log_.Lines(mark), (std::vector<std::string>{kLimit}));
  EXPECT_FALSE(rig().Level(wiring::kEnable));
  EXPECT_TRUE(motor().IsRunning());

  // The next soft stop ends through its timer; the next Run starts afresh.
  motor().StopSoft();
  ExpectStopped();
  motor().SetCurrAngle(300);
  const std::size_t again = log_.Mark();
  Drive(R, 10);
  EXPECT_EQ(log_.Lines(again), (std::vector<std::string>{Started(R), Up(5), Full(10)}));
}

TEST_F(MotorRunTest, IdleTaskTestsEachNewAngleAtOnce) {
  Drive(L, 0);  // ramps to 0: the task sleeps
  std::this_thread::sleep_for(30ms);
  motor().SetCurrAngle(-80);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(motor().Inspect().driving);
  // Asleep at duty 0, the task wakes for nothing but a change: had the new
  // angle not woken it, it would never end.
  const std::size_t mark = log_.Mark();
  motor().SetCurrAngle(-95);
  ASSERT_TRUE(log_.WaitFor(kLimit, 1, mark));
  EXPECT_TRUE(WaitUntil([&] { return !motor().Inspect().driving; }));
}

}  // namespace
}  // namespace kestrava::testing
