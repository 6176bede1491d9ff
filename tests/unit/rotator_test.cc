// The rotator owns its tasks. Destroyed in the middle of its work it ends
// them without touching the motor; the motor's own Close then brings the
// lines low, and no thread of either is left behind.
#include "rotator/rotator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "platform/wiring.h"
#include "sim/rig.h"
#include "support/threads.h"

namespace kestrava::rotator {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::ThreadsOfProcess;

bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(RotatorLifetime, EndsItsTasksWithoutTouchingTheMotorAndLeavesNoThread) {
  struct Case {
    const char* what;
    std::function<void(Rotator&)> begin;
    bool runs;     // the motor runs before the rotator goes
    bool running;  // and afterwards (a dead-man motion may have ended on its own)
  } cases[] = {
      {"move to a target", [](Rotator& r) { EXPECT_FALSE(r.SetTarget(400)); }, true, true},
      {"plain manual run", [](Rotator& r) { EXPECT_FALSE(r.Move(Turn::Left)); }, true, true},
      {"dead-man motion", [](Rotator& r) { EXPECT_FALSE(r.Manual(Turn::Right, true)); }, true,
       false},
      // The soft stop under way finishes.
      {"STOP after a manual run",
       [](Rotator& r) {
         EXPECT_FALSE(r.Move(Turn::Left));
         ASSERT_TRUE(Within(5s, [&] { return r.IsMoving(); }));
         r.Stop();
       },
       false, false},
      // The delay is cut short and the command never runs.
      {"power command in its delay", [](Rotator& r) { EXPECT_FALSE(r.Power(PowerAction::Reboot)); },
       false, false},
  };
  // A sanitizer's runtime starts a thread of its own along with the first
  // one: started here, it is in every count.
  std::thread([] {}).join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = ThreadsOfProcess();
    sim::Rig rig(sim::RigConfig{});
    std::unique_ptr<hardware::Motor> motor = hardware::NewMotorOn(rig.OpenGpio());
    hardware::ADS1115 ads(rig.OpenI2C(wiring::kI2CBus, wiring::kAdcAddress).dev,
                          std::make_unique<hardware::Calibration>(1.0, 3.0));
    auto rotator = NewRotator(*motor, ads);
    ::testing::internal::CaptureStderr();
    rotator->Start();
    c.begin(*rotator);
    if (c.runs) {
      ASSERT_TRUE(Within(5s, [&] { return motor->IsRunning(); }));
    }
    EXPECT_GT(ThreadsOfProcess(), before);
    rotator.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Ending the motion is the motor's part.
    if (c.running) {
      EXPECT_TRUE(motor->IsRunning());
    } else if (!c.runs) {
      EXPECT_FALSE(motor->IsRunning());
    }
    EXPECT_EQ(log.find("Raspberry Pi wird neu gestartet"), std::string::npos) << log;
    motor.reset();
    for (int pin : {wiring::kIn1, wiring::kIn2, wiring::kEnable}) {
      EXPECT_FALSE(rig.Level(pin)) << "pin " << pin;
    }
    EXPECT_TRUE(Within(5s, [&] { return ThreadsOfProcess() <= before; }))
        << ThreadsOfProcess() << " threads, " << before << " before";
  }
}

}  // namespace
}  // namespace kestrava::rotator
