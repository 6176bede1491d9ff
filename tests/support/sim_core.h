// The whole rotator core on simulated time: the control loop, the motor with
// its PWM driven by the loop's timers instead of a thread, the converter and
// the mast of the simulated rig, all on one clock that the test advances. A
// ten-minute motion runs in a fraction of a second, and every run gives the
// same pin sequence.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "hardware/pwm.h"
#include "platform/event_loop.h"
#include "platform/log.h"
#include "platform/wiring.h"
#include "rotator/rotator.h"
#include "sim/rig.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace kestrava::testing {

using namespace std::chrono_literals;

// The PWM cycle on the loop's timers.
class LoopPwm final : public hardware::PwmRunner {
 public:
  LoopPwm(EventLoop& loop, hardware::PwmShared& shared) : loop_(loop), timer_(loop) {
    (void)shared;
  }
  void Start(std::unique_ptr<hardware::PwmCycle> cycle, Ended ended) override {
    cycle_ = std::move(cycle);
    ended_ = std::move(ended);
    cycle_->Resume(NowNs());
    log::Printf("🔄 PWM-Loop gestartet. Drehrichtung:  {}",
                hardware::DirectionText(cycle_->direction()));
    idle_ = false;
    timer_.After(EventLoop::Clock::duration::zero(), [this] { Step(); });
  }
  void Wake() override {
    if (!cycle_ || !idle_) return;
    idle_ = false;
    cycle_->Resume(NowNs());
    timer_.After(EventLoop::Clock::duration::zero(), [this] { Step(); });
  }
  void Join() override {}

 private:
  std::int64_t NowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(loop_.Now().time_since_epoch())
        .count();
  }
  void Step() {
    const auto next = cycle_->Step(NowNs());
    switch (next.kind) {
      case hardware::PwmCycle::Next::Exit: {
        const std::uint16_t run = cycle_->run();
        cycle_.reset();
        ended_(run, next.exit);
        return;
      }
      case hardware::PwmCycle::Next::Idle:
        idle_ = true;
        return;
      case hardware::PwmCycle::Next::Wait:
        timer_.After(std::chrono::nanoseconds(next.at_ns - NowNs()), [this] { Step(); });
        return;
    }
  }

  EventLoop& loop_;
  Timer timer_;
  std::unique_ptr<hardware::PwmCycle> cycle_;
  Ended ended_;
  bool idle_ = false;
};

struct SimCoreOptions {
  double angle = 180;
  double speed = 6;  // degrees per second at full duty
  std::optional<double> block;
  sim::RigConfig::I2C i2c = sim::RigConfig::I2C::Ok;
  std::vector<int> fail_at;
  int fail_after = 0;
  double min_voltage = 1;  // the rig's potentiometer: 1 V at 0°, 3 V at 360°
  double max_voltage = 3;
  // The rig's wiring: a potentiometer the other way round (3 V at 0°), the
  // motor's leads swapped.
  bool pot_reversed = false;
  bool motor_reversed = false;
  // The rig's mechanics: a heavy array's time constant (seconds), the
  // motor's starting duty, the potentiometer's curve (degrees, volts) and
  // the brake's line and the level that releases it; the motor gets the
  // same brake line.
  double inertia = 0;
  double min_duty = 0;
  std::vector<std::pair<double, double>> pot;
  std::optional<int> brake_pin;
  bool brake_release_high = true;
  // Set: the calibration is loaded as at start-up from a file with this
  // text instead of being the measured pair above.
  std::optional<std::string> calibration_file;
  bool no_calibration_file = false;  // loaded as at start-up without a file
};

// Made in the order they depend on each other; gone in reverse. The log is
// caught from the start.
class SimCore {
 public:
  explicit SimCore(SimCoreOptions o = {})
      : rig_((SetI2CLogLevel(I2CLogLevel::Info), Config(o))),
        motor_(NewMotor(o)),
        ads_(std::make_unique<hardware::ADS1115>(
            rig_.OpenI2C(wiring::kI2CBus, wiring::kAdcAddress).dev, LoadCalibration(o))),
        core_(std::make_unique<rotator::Rotator>(loop_, *motor_, *ads_, "test vom heute")) {
    rig_.RecordPins(true);
    bool started = false;
    core_->Start([&] { started = true; });
    EXPECT_TRUE(loop_.RunUntil([&] { return started; }, 1s));
  }
  ~SimCore() {
    core_->Close();
    core_.reset();
    motor_->Close();
  }

  SimLoop& loop() { return loop_; }
  sim::Rig& rig() { return rig_; }
  rotator::Rotator& core() { return *core_; }
  hardware::ADS1115& ads() { return *ads_; }
  const LogCapture& log() const { return log_; }
  rotator::Snapshot snap() const { return core_->Published(); }

  void Run(EventLoop::Clock::duration d) { loop_.RunFor(d); }
  bool RunUntil(const std::function<bool()>& done, EventLoop::Clock::duration limit = 60s) {
    return loop_.RunUntil(done, limit);
  }
  // Runs until the motor stands and nothing is pursued any more.
  bool Settle(EventLoop::Clock::duration limit = 600s) {
    // The commands posted so far come first, with the readings they wait for.
    loop_.RunReady();
    loop_.RunFor(hardware::kConversionWait + 1ms);
    return RunUntil(
        [&] {
          const auto s = snap();
          return s.phase == rotator::Phase::Idle && s.goal == rotator::Goal::None && !s.move;
        },
        limit);
  }

  // Calls an operation and runs the loop until its result comes.
  template <typename T, typename Op>
  T Call(Op op) {
    std::optional<T> result;
    op([&](T r) { result = std::move(r); });
    EXPECT_TRUE(loop_.RunUntil([&] { return result.has_value(); }, 60s));
    return result.value_or(T{});
  }
  rotator::Outcome Target(double deg) {
    return Call<rotator::Outcome>([&](auto d) { core_->SetTarget(deg, d); });
  }
  rotator::Outcome Absolute(double deg) {
    return Call<rotator::Outcome>([&](auto d) { core_->SetAbsoluteTarget(deg, d); });
  }
  rotator::Outcome Stop() {
    return Call<rotator::Outcome>([&](auto d) { core_->Stop(d); });
  }
  rotator::Outcome Manual(rotator::Turn t, rotator::ManualKind k = rotator::ManualKind::Page) {
    return Call<rotator::Outcome>([&](auto d) { core_->Manual(t, k, d); });
  }
  rotator::AngleStatus Status() {
    return Call<rotator::AngleStatus>([&](auto d) { core_->Status(d); });
  }

  // The log since the start, without time stamps.
  std::vector<std::string> Lines() const { return log_.Lines(); }
  int Count(const std::string& line) const {
    const auto lines = Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // Index of the first line equal to `line` at or after `from`; -1 if none.
  int Find(const std::string& line, int from = 0) const {
    const auto lines = Lines();
    for (std::size_t i = static_cast<std::size_t>(std::max(from, 0)); i < lines.size(); ++i) {
      if (lines[i] == line) return static_cast<int>(i);
    }
    return -1;
  }
  bool PinsLow() const {
    return !rig_.Level(wiring::kIn1) && !rig_.Level(wiring::kIn2) && !rig_.Level(wiring::kEnable);
  }
  // The times (ms of the rig) at which `pin` went to `level`.
  std::vector<double> Edges(int pin, bool level) const {
    std::vector<double> at;
    for (const auto& e : rig_.PinEvents())
      if (e.pin == pin && e.level == level) at.push_back(e.ms);
    return at;
  }

 private:
  sim::RigConfig Config(const SimCoreOptions& o) {
    sim::RigConfig c;
    c.start_angle = o.angle;
    c.speed = o.speed;
    c.block = o.block;
    c.i2c = o.i2c;
    c.fail_at = o.fail_at;
    c.fail_after = o.fail_after;
    c.reversed_pot = o.pot_reversed;
    c.reversed_motor = o.motor_reversed;
    c.inertia = o.inertia;
    c.min_duty = o.min_duty;
    c.pot = o.pot;
    c.brake_pin = o.brake_pin;
    c.brake_release_high = o.brake_release_high;
    c.clock = [this] { return loop_.Now(); };
    return c;
  }
  std::unique_ptr<hardware::Motor> NewMotor(const SimCoreOptions& o) {
    auto m = hardware::NewMotorOn(rig_.OpenGpio(), [this](hardware::PwmShared& s) {
      return std::make_unique<LoopPwm>(loop_, s);
    });
    if (o.brake_pin) {
      EXPECT_FALSE(m->AttachBrake(static_cast<std::uint8_t>(*o.brake_pin), o.brake_release_high));
    }
    return m;
  }
  std::unique_ptr<hardware::Calibration> LoadCalibration(const SimCoreOptions& o) {
    if (!o.calibration_file && !o.no_calibration_file) {
      return std::make_unique<hardware::Calibration>(o.min_voltage, o.max_voltage);
    }
    ScratchDir dir;
    if (o.calibration_file) dir.Write("calibration.json", *o.calibration_file);
    return hardware::LoadCalibration(dir / "calibration.json");
  }

  LogCapture log_;
  SimLoop loop_;
  sim::Rig rig_;
  std::unique_ptr<hardware::Motor> motor_;
  std::unique_ptr<hardware::ADS1115> ads_;
  std::unique_ptr<rotator::Rotator> core_;
};

}  // namespace kestrava::testing
