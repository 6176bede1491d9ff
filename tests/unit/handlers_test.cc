// The endpoint handlers on their own, with a converter whose reading is
// fixed at 0 V: the angle then follows from the calibration alone, so the
// boundaries can be hit exactly (-90, 450, a change of exactly 2 degrees).
#include "web/endpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "rotator/rotator.h"
#include "sim/rig.h"
#include "support/reply.h"

namespace kestrava::web {
namespace {

using namespace std::chrono_literals;

class ZeroVolts : public I2CDevice {
 public:
  Error Write(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() == 3) conversions.fetch_add(1);
    return {};
  }
  Error Read(std::span<std::uint8_t> buf) override {
    for (auto& b : buf) b = 0;
    return {};
  }
  void Close() override {}
  static inline std::atomic<int> conversions{0};
};

class Handlers : public ::testing::Test {
 protected:
  Handlers()
      : rig_(sim::RigConfig{}),
        motor_(hardware::NewMotorOn(rig_.OpenGpio())),
        ads_(std::make_unique<ZeroVolts>(), hardware::DefaultCalibration()),
        rotator_(rotator::NewRotator(*motor_, ads_)),
        endpoints_(*rotator_) {}
  // Calibration points with the reading at 0 V: angle = -min / (max - min) * 360.
  void Calibrate(double min, double max) {
    ads_.calibration().SetMinVoltage(min);
    ads_.calibration().SetMaxVoltage(max);
  }
  ReplyWriter Call(void (Endpoints::*h)(ReplyWriter&, const Request&), std::string query = "") {
    ReplyWriter w;
    Request r;
    r.method = "GET";
    r.query = std::move(query);
    (endpoints_.*h)(w, r);
    return w;
  }

  // Gone in reverse order: the rotator joins its tasks before the motor
  // closes (lines low), and the rig goes last.
  sim::Rig rig_;
  std::unique_ptr<hardware::Motor> motor_;
  hardware::ADS1115 ads_;
  std::unique_ptr<rotator::Rotator> rotator_;
  Endpoints endpoints_;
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
    ReplyWriter w = Call(&Endpoints::handleManual, std::string("dir=") + c.dir);
    if (c.moves) {
      for (int i = 0; i < 100 && !motor_->IsRunning(); ++i) std::this_thread::sleep_for(10ms);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(motor_->IsRunning(), c.moves);
    motor_->StopSoft();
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
      // The angle of the last status is the next one's reference.
      {0, 1, "Eigenbewegung um 2.5 von -2.5 nach 0.0 festgestellt"},
  };
  for (auto& s : steps) {
    Calibrate(s.min, s.max);
    testing::internal::CaptureStderr();
    ReplyWriter w = Call(&Endpoints::handleAngle);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), 200);
    if (s.line) {
      EXPECT_NE(log.find(s.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Eigenbewegung"), std::string::npos) << log;
    }
  }
  // Every successful reading reaches the motor's end-limit test.
  EXPECT_EQ(motor_->CurrAngle(), 0);
}

TEST_F(Handlers, StatusReplyIsEmptyForNonFiniteValues) {
  Calibrate(0, 0);  // 0 V at equal points: not a number
  ReplyWriter w = Call(&Endpoints::handleAngle);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(GetHeader(w, "Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "");
}

TEST_F(Handlers, ConcurrentStatusRequestsShareConversions) {
  Calibrate(-1, 1);  // 0 V is 180°, 180° away from where the record starts
  constexpr int kClients = 16;
  const int before = ZeroVolts::conversions.load();
  std::vector<ReplyWriter> replies(kClients);
  std::atomic<int> ready{0};
  testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kClients) {
        }
        replies[i] = Call(&Endpoints::handleAngle);
      });
    }
  }
  std::string log = testing::internal::GetCapturedStderr();
  const int conversions = ZeroVolts::conversions.load() - before;
  // Serialised, 16 requests would take 16 conversions of 10 ms each.
  EXPECT_LE(conversions, kClients / 4);
  for (const ReplyWriter& w : replies) {
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), replies[0].body());
  }
  // One self-motion line: the test runs once per conversion, not per reply.
  EXPECT_EQ(log.find("Eigenbewegung"), log.rfind("Eigenbewegung")) << log;
  EXPECT_NE(log.find("Eigenbewegung um 180.0 von 0.0 nach 180.0"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrava::web
