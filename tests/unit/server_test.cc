// The endpoint handlers on their own, with a converter whose reading is
// fixed at 0 V: the angle then follows from the calibration alone, so the
// boundaries can be hit exactly (-90, 450, a change of exactly 2 degrees).
#include "web/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "sim/rig.h"

namespace kestrava::web {
namespace {

using namespace std::chrono_literals;

class ZeroVolts : public I2CDevice {
 public:
  Error Write(std::span<const std::uint8_t>) override { return {}; }
  Error Read(std::span<std::uint8_t> buf) override {
    for (auto& b : buf) b = 0;
    return {};
  }
  void Close() override {}
};

class Handlers : public ::testing::Test {
 protected:
  Handlers()
      : rig_(*new sim::Rig(sim::RigConfig{})),
        motor_(*hardware::NewMotorOn(rig_.OpenGpio())),
        ads_(*new hardware::ADS1115(std::make_unique<ZeroVolts>(), hardware::DefaultCalibration())),
        server_(*new Server(motor_, ads_)) {}
  ~Handlers() override { motor_.StopSoft(); }

  // Calibration points with the reading at 0 V: angle = -min / (max - min) * 360.
  void Calibrate(double min, double max) {
    ads_.calibration().SetMinVoltage(min);
    ads_.calibration().SetMaxVoltage(max);
  }
  ReplyWriter Call(void (Server::*h)(ReplyWriter&, const Request&), std::string query = "") {
    ReplyWriter w;
    Request r;
    r.method = "GET";
    r.query = std::move(query);
    (server_.*h)(w, r);
    return w;
  }

  // Never freed, as in the program: detached tasks may still hold them.
  sim::Rig& rig_;
  hardware::Motor& motor_;
  hardware::ADS1115& ads_;
  Server& server_;
};

TEST_F(Handlers, ManualLimitsAreInclusive) {
  struct Case {
    double min, max;
    const char* dir;
    const char* line;
    bool moves;
  } cases[] = {
      {1, 5, "left", "🚫 Linksanschlag erreicht.", false},          // exactly -90
      {1, 5.0001, "left", "↩️ Manuell nach links", true},      // just above -90
      {-5, -1, "right", "🚫 Rechtsanschlag erreicht.", false},      // exactly 450
      {-5, -0.9999, "right", "↪️ Manuell nach rechts", true},  // just below 450
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    Calibrate(c.min, c.max);
    testing::internal::CaptureStderr();
    ReplyWriter w = Call(&Server::handleManual, std::string("dir=") + c.dir);
    if (c.moves) {
      for (int i = 0; i < 100 && !motor_.IsRunning(); ++i) std::this_thread::sleep_for(10ms);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(motor_.IsRunning(), c.moves);
    motor_.StopSoft();
  }
}

TEST_F(Handlers, SelfMotionNeedsMoreThanTwoDegrees) {
  struct Step {
    double min, max;
    const char* line;  // nullptr: no line
  } steps[] = {
      {0, 1, nullptr},     // 0°, as the record starts
      {-1, 179, nullptr},  // exactly 2° away
      {0, 1, nullptr},     // back by exactly 2°
      {1.25, 181.25, "Eigenbewegung um 2.5 von 0.0 nach -2.5 festgestellt"},  // fell by 2.5°
  };
  for (auto& s : steps) {
    Calibrate(s.min, s.max);
    testing::internal::CaptureStderr();
    ReplyWriter w = Call(&Server::handleAngle);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), 200);
    if (s.line) {
      EXPECT_NE(log.find(s.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Eigenbewegung"), std::string::npos) << log;
    }
  }
  EXPECT_EQ(server_.Snapshot().current_alt, -2.5);
  EXPECT_EQ(motor_.CurrAngle(), -2.5);
}

TEST_F(Handlers, StatusReplyIsEmptyForNonFiniteValues) {
  Calibrate(0, 0);  // 0 V at equal points: not a number
  ReplyWriter w = Call(&Server::handleAngle);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "");
}

}  // namespace
}  // namespace kestrava::web
