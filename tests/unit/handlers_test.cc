// The endpoint handlers over the real rotator core on simulated time, with a
// converter whose reading is fixed at 0 V: the angle then follows from the
// calibration alone, so the boundaries can be hit exactly (-90, 450, a
// change of exactly 2 degrees). A handler runs on an I/O context of the
// test's own while the core's loop runs the commands it awaits.
#include "web/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <vector>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "platform/event_loop.h"
#include "rotator/rotator.h"
#include "sim/rig.h"
#include "support/handler.h"
#include "support/reply.h"

namespace kestrava::web {
namespace {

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
  using Method = boost::asio::awaitable<void> (Endpoints::*)(ReplyWriter&, const Request&);

  Handlers()
      : rig_(sim::RigConfig{}),
        motor_(hardware::NewMotorOn(rig_.OpenGpio())),
        ads_(std::make_unique<ZeroVolts>(), hardware::DefaultCalibration()),
        rotator_(loop_, *motor_, ads_, "2.5 vom BuildDate"),
        endpoints_(rotator_) {
    rotator_.Start([this] { started_ = true; });
    EXPECT_TRUE(RunUntil([this] { return started_; }));
  }

  // Calibration points with the reading at 0 V: angle = -min / (max - min) * 360.
  void Calibrate(double min, double max) {
    ads_.calibration().SetMinVoltage(min);
    ads_.calibration().SetMaxVoltage(max);
  }

  // Runs the handlers' context and the core's loop in turn until `done`
  // holds; false when it did not within 10 s of simulated time.
  bool RunUntil(const std::function<bool()>& done) {
    auto step = [&] {
      ioc_.restart();  // a context that ran out of work stays stopped otherwise
      ioc_.poll();
      return done();
    };
    return step() || loop_.RunUntil(step, std::chrono::seconds(10));
  }

  Handler Bound(Method h) {
    return [this, h](ReplyWriter& w, const Request& r) { return (endpoints_.*h)(w, r); };
  }

  static Request Get(std::string query) {
    Request r;
    r.method = "GET";
    r.query = std::move(query);
    return r;
  }

  ReplyWriter Call(Method h, std::string query = "") {
    const Handler handler = Bound(h);
    const Request r = Get(std::move(query));
    ReplyWriter w;
    bool finished = false;
    Spawn(ioc_, handler, w, r, finished);
    EXPECT_TRUE(RunUntil([&] { return finished; }));
    return w;
  }

  // Gone in reverse order: the rotator ends its timers and drops what it
  // has not taken before its loop, the context those commands would answer
  // to, the sensor and the motor go; the motor closes (lines low) before
  // the rig goes last.
  sim::Rig rig_;
  std::unique_ptr<hardware::Motor> motor_;
  hardware::ADS1115 ads_;
  SimLoop loop_;
  boost::asio::io_context ioc_;
  rotator::Rotator rotator_;
  Endpoints endpoints_;
  bool started_ = false;
};

TEST_F(Handlers, ManualLimitsAreInclusive) {
  struct Case {
    double min, max;
    const char* dir;
    const char* line;
    bool moves;
  } cases[] = {
      // Points within the converter's range, as a valid calibration has them.
      {0.5, 2.5, "left", "🚫 Linksanschlag erreicht.", false},        // exactly -90
      {0.5, 2.5001, "left", "↩️ Manuell nach links", true},      // just above -90
      {-2.5, -0.5, "right", "🚫 Rechtsanschlag erreicht.", false},    // exactly 450
      {-2.5, -0.4999, "right", "↪️ Manuell nach rechts", true},  // just below 450
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    Calibrate(c.min, c.max);
    testing::internal::CaptureStderr();
    // Success means the motion was taken: the motor runs once the reply is there.
    ReplyWriter w = Call(&Endpoints::handleManual, std::string("dir=") + c.dir);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(rotator_.Published().phase != rotator::Phase::Idle, c.moves);
    // STOP, and the soft stop to its end, before the next case.
    w = Call(&Endpoints::handleRotate, "dir=stop");
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(RunUntil([this] { return rotator_.Published().phase == rotator::Phase::Idle; }));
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
  // The last reading is what the core published.
  const rotator::Snapshot snap = rotator_.Published();
  EXPECT_TRUE(snap.reading_ok);
  EXPECT_EQ(snap.angle, 0);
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
  const Handler angle = Bound(&Endpoints::handleAngle);
  const Request r = Get("");
  std::vector<ReplyWriter> replies(kClients);
  bool finished[kClients] = {};
  testing::internal::CaptureStderr();
  // All of them are waiting for the core before it takes the first.
  for (int i = 0; i < kClients; ++i) Spawn(ioc_, angle, replies[i], r, finished[i]);
  EXPECT_TRUE(RunUntil([&] {
    return std::all_of(std::begin(finished), std::end(finished), [](bool f) { return f; });
  }));
  std::string log = testing::internal::GetCapturedStderr();
  // One conversion answers them all.
  EXPECT_EQ(ZeroVolts::conversions.load() - before, 1);
  for (const ReplyWriter& w : replies) {
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), replies[0].body());
  }
  // One self-motion line: the test runs once per conversion, not per reply.
  EXPECT_EQ(log.find("Eigenbewegung"), log.rfind("Eigenbewegung")) << log;
  EXPECT_NE(log.find("Eigenbewegung um 180.0 von 0.0 nach 180.0"), std::string::npos) << log;
}

// A refusal's reply: its text as the body, its status, and its stable code
// in a header, which the page translates instead of the text.
TEST_F(Handlers, RefusalsCarryTheirCode) {
  struct Case {
    Method handler;
    const char* query;
    int status;
    const char* body;
    const char* code;
  } cases[] = {
      {&Endpoints::handleSetTarget, "angle=abc", 400, "Ungültiger Winkel\n", "bad-angle"},
      {&Endpoints::handleSetTarget, "angle=100", 409, "Keine gültige Kalibrierung\n",
       "no-calibration"},
      {&Endpoints::handleLocator, "from=JO62&to=XX", 400, "Ungültiger Locator\n", "bad-locator"},
      {&Endpoints::handleCalibrate, "type=mid", 400, "Ungültiger Typ\n", "bad-calibration-end"},
      {&Endpoints::handleShutdown, "action=halt", 400, "Ungültige action\n", "bad-power-action"},
      {&Endpoints::handleRotate, "dir=stop", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ReplyWriter w = Call(c.handler, c.query);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(GetHeader(w, "Kestrava-Code"), c.code);
  }
}

}  // namespace
}  // namespace kestrava::web
