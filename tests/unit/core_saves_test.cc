// The core's blocking work runs on its loop's worker, never on the loop: a
// calibration that waits for its file to reach the disk holds up neither
// STOP nor a reading. The real thread loop over the simulated rig.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "platform/event_loop.h"
#include "platform/wiring.h"
#include "rotator/rotator.h"
#include "sim/rig.h"
#include "support/process.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;

template <typename T>
bool Ready(std::future<T>& f) {
  return f.wait_for(60s) == std::future_status::ready;
}

TEST(CoreSaves, CalibrationWaitsForTheWorkerWhileTheLoopGoesOn) {
  testing::ScratchDir dir;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    sim::Rig rig(sim::RigConfig{});
    auto motor = hardware::NewMotorOn(rig.OpenGpio());
    hardware::ADS1115 ads(rig.OpenI2C(wiring::kI2CBus, wiring::kAdcAddress).dev,
                          std::make_unique<hardware::Calibration>(1, 3));
    ThreadLoop loop;
    rotator::Rotator core(loop, *motor, ads, "test vom heute");
    std::promise<void> started;
    core.Start([&] { started.set_value(); });
    ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);

    // A job of the test's own holds the worker, as a slow disk would.
    std::promise<void> release;
    loop.Post([&loop, held = release.get_future().share()] {
      loop.Offload([held] { held.wait(); }, [] {});
    });
    std::promise<rotator::Calibrated> calibrated;
    core.Calibrate(rotator::CalibrationEnd::Max,
                   [&](rotator::Calibrated c) { calibrated.set_value(std::move(c)); });
    std::future<rotator::Calibrated> saved = calibrated.get_future();

    // Meanwhile the loop takes STOP and reads the angle; the new point is
    // live, and the reply of the calibration waits for its file.
    std::promise<rotator::Outcome> stopped;
    core.Stop([&](rotator::Outcome o) { stopped.set_value(std::move(o)); });
    std::future<rotator::Outcome> stop = stopped.get_future();
    ASSERT_TRUE(Ready(stop));
    EXPECT_FALSE(stop.get());
    std::promise<rotator::AngleStatus> status;
    core.Status([&](rotator::AngleStatus s) { status.set_value(std::move(s)); });
    std::future<rotator::AngleStatus> read = status.get_future();
    ASSERT_TRUE(Ready(read));
    EXPECT_FALSE(read.get().failure);
    EXPECT_EQ(saved.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists("calibration.json"));

    release.set_value();
    ASSERT_TRUE(Ready(saved));
    const rotator::Calibrated c = saved.get();
    EXPECT_FALSE(c.failure);
    EXPECT_NEAR(ads.calibration().MaxVoltage(), c.volts, 1e-9);
    EXPECT_TRUE(std::filesystem::exists("calibration.json"));
  }
  std::filesystem::current_path(old_cwd);
}

// Every change of the calibration saves the whole record: a point waits for
// the worker like an end, and an end taken after a point keeps the point in
// the file.
TEST(CoreSaves, PointsAndEndsAreSavedWholeOnTheWorker) {
  testing::ScratchDir dir;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    sim::Rig rig(sim::RigConfig{});
    auto motor = hardware::NewMotorOn(rig.OpenGpio());
    hardware::ADS1115 ads(rig.OpenI2C(wiring::kI2CBus, wiring::kAdcAddress).dev,
                          std::make_unique<hardware::Calibration>(0.5, 3));
    ThreadLoop loop;
    rotator::Rotator core(loop, *motor, ads, "test vom heute");
    std::promise<void> started;
    core.Start([&] { started.set_value(); });
    ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
    auto call = [&](auto op) {
      std::promise<rotator::Calibrated> p;
      op([&](rotator::Calibrated c) { p.set_value(std::move(c)); });
      std::future<rotator::Calibrated> f = p.get_future();
      EXPECT_TRUE(Ready(f));
      return f.get();
    };
    auto file_points = [&dir] {
      return hardware::DecodeCalibration(dir.Read("calibration.json")).points.size();
    };

    // A point, held up by a slow disk: no reply and no file until it is written.
    std::promise<void> release;
    loop.Post([&loop, held = release.get_future().share()] {
      loop.Offload([held] { held.wait(); }, [] {});
    });
    std::promise<rotator::Calibrated> pointed;
    core.CalibratePoint(90, [&](rotator::Calibrated c) { pointed.set_value(std::move(c)); });
    std::future<rotator::Calibrated> point = pointed.get_future();
    EXPECT_EQ(point.wait_for(100ms), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists("calibration.json"));
    release.set_value();
    ASSERT_TRUE(Ready(point));
    const rotator::Calibrated first = point.get();
    ASSERT_FALSE(first.failure);
    ASSERT_EQ(first.points.size(), 1u);
    EXPECT_EQ(file_points(), 1u);

    // An end taken afterwards writes the point too.
    EXPECT_FALSE(call([&](auto d) { core.Calibrate(rotator::CalibrationEnd::Min, d); }).failure);
    EXPECT_EQ(file_points(), 1u);

    // Removed, it is gone from the file.
    const rotator::Calibrated removed =
        call([&](auto d) { core.RemoveCalibrationPoint(first.points[0].degrees, d); });
    EXPECT_FALSE(removed.failure);
    EXPECT_EQ(file_points(), 0u);
  }
  std::filesystem::current_path(old_cwd);
}

}  // namespace
}  // namespace kestrava
