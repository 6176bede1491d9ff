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
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
    ReplyWriter w = Call(&Endpoints::HandleManual, std::string("dir=") + c.dir);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(rotator_.Published().phase != rotator::Phase::Idle, c.moves);
    // STOP, and the soft stop to its end, before the next case.
    w = Call(&Endpoints::HandleRotate, "dir=stop");
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(RunUntil([this] { return rotator_.Published().phase == rotator::Phase::Idle; }));
  }
}

TEST_F(Handlers, SelfMotionNeedsMoreThanTwoDegrees) {
  struct Step {
    double min, max;
    const char* line;  // nullptr: no line
  } steps[] = {
      {0, 1, nullptr},                         // 0°, as the record starts
      {-2.0 / 180, 2 - 2.0 / 180, nullptr},  // exactly 2° away
      {0, 1, nullptr},                         // back by exactly 2°
      {2.5 / 180, 2 + 2.5 / 180,
       "Eigenbewegung um 2.5 von 0.0 nach -2.5 festgestellt"},  // fell by 2.5°
      // The angle of the last status is the next one's reference.
      {0, 1, "Eigenbewegung um 2.5 von -2.5 nach 0.0 festgestellt"},
  };
  for (auto& s : steps) {
    Calibrate(s.min, s.max);
    testing::internal::CaptureStderr();
    ReplyWriter w = Call(&Endpoints::HandleAngle);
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

TEST_F(Handlers, StatusOfEqualCalibrationPointsIsTheDefaultsAngleWithTheReason) {
  // Both points at one voltage: the angle is the default mapping's (0 V is
  // 0°), never a division by zero, and the reason comes with it.
  Calibrate(0, 0);
  ReplyWriter w = Call(&Endpoints::HandleAngle);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(GetHeader(w, "Content-Type"), "application/json");
  EXPECT_EQ(w.body().rfind(R"({"angle":0,)", 0), 0u) << w.body();
  EXPECT_NE(w.body().find(R"("calibration":"Minimum und Maximum liegen weniger als)"),
            std::string::npos)
      << w.body();
}

TEST_F(Handlers, ConcurrentStatusRequestsShareConversions) {
  Calibrate(-1, 1);  // 0 V is 180°, 180° away from where the record starts
  constexpr int kClients = 16;
  const int before = ZeroVolts::conversions.load();
  const Handler angle = Bound(&Endpoints::HandleAngle);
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

// Only reading may be asked with HEAD or OPTIONS: clients, proxies and link
// checkers send them as if they changed nothing. Every route that acts
// refuses both before doing anything; GET and POST still act.
TEST_F(Handlers, RoutesThatActRefuseHeadAndOptions) {
  Calibrate(-1, 1);
  Router router;
  endpoints_.SetUpHandlers(router);
  auto serve = [&](std::string method, std::string path, std::string query = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.query = std::move(query);
    r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
    const Handler h = [&router](ReplyWriter& w, const Request& req) {
      return router.Serve(w, req);
    };
    ReplyWriter w;
    bool finished = false;
    Spawn(ioc_, h, w, r, finished);
    EXPECT_TRUE(RunUntil([&] { return finished; })) << r.method << " " << r.target;
    return w;
  };
  auto target = [&] { return rotator_.Published().target; };
  const double before = target();

  struct Route {
    const char* path;
    const char* query;
    bool acts;
  };
  const Route routes[] = {
      {"/angle", "", false},
      {"/version", "", false},
      {"/settarget", "angle=123", true},
      {"/park", "", true},
      {"/rotate", "dir=stop", true},
      {"/locator", "from=JO62QM&to=JO31", true},
      {"/manual", "dir=left", true},
      {"/calibrate", "type=max", true},
      {"/shutdown", "action=reboot", true},
  };
  for (const Route& route : routes) {
    for (const char* method : {"HEAD", "OPTIONS"}) {
      ReplyWriter w = serve(method, route.path, route.query);
      if (route.acts) {
        EXPECT_EQ(w.status(), 405) << method << " " << route.path;
        EXPECT_EQ(GetHeader(w, "Allow"), "GET, POST") << method << " " << route.path;
      } else {
        EXPECT_EQ(w.status(), 200) << method << " " << route.path;
      }
    }
  }
  EXPECT_EQ(target(), before);  // nothing was set, nothing parked

  for (const char* method : {"GET", "POST"}) {
    const std::string angle = std::string(method) == "GET" ? "100" : "101";
    EXPECT_EQ(serve(method, "/settarget", "angle=" + angle).status(), 200) << method;
    EXPECT_TRUE(RunUntil([&] { return target() == std::stod(angle); })) << method;
  }
  serve("GET", "/rotate", "dir=stop");
}

}  // namespace
}  // namespace kestrava::web

namespace kestrava::web {
namespace {

// Calibration points from the page: taken at the present voltage (0 V here)
// at the turn of the angle nearest the mast, refused with the reason when
// they break the order, listed and removed, each change saved.
TEST_F(Handlers, CalibrationPointsAreTakenListedAndRemoved) {
  // The file is saved in the working directory: a scratch one.
  char scratch[] = "/tmp/kestrava-points-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(scratch);
  auto read = [] {
    std::ifstream in("calibration.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  Calibrate(-1, 1);  // 0 V reads 180°
  struct Step {
    std::string query;
    int status;
    std::string body;
  } steps[] = {
      {"type=points", 200, "{\"points\":[],\"voltage\":0}\n"},
      {"type=point&angle=170", 200,
       "{\"points\":[{\"degrees\":170,\"volts\":0}],\"voltage\":0}\n"},
      // The same voltage at another angle breaks the order.
      {"type=point&angle=200", 400, ""},
      {"type=point&angle=abc", 400, "Ungültiger Winkel\n"},
      // 530° is 170° on this mast: the point is replaced.
      {"type=point&angle=530", 200,
       "{\"points\":[{\"degrees\":170,\"volts\":0}],\"voltage\":0}\n"},
      {"type=remove&angle=90", 400, "Kein Kalibrierpunkt bei diesem Winkel\n"},
      {"type=remove&angle=170", 200, "{\"points\":[],\"voltage\":0}\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.query);
    testing::internal::CaptureStderr();
    ReplyWriter w = Call(&Endpoints::HandleCalibrate, s.query);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status(), s.status);
    if (s.status == 400 && s.body.empty()) {
      EXPECT_NE(w.body().find("stetig steigen"), std::string::npos) << w.body();
    } else {
      EXPECT_EQ(w.body(), s.body);
    }
    if (s.query == "type=point&angle=170") {
      EXPECT_NEAR(ads_.calibration().Degrees(0), 170, 1e-9);
      EXPECT_NE(read().find("\"points\""), std::string::npos);
    }
  }
  EXPECT_EQ(read(), "{\n  \"min_voltage\": -1,\n  \"max_voltage\": 1\n}");
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(scratch);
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
      {&Endpoints::HandleSetTarget, "angle=abc", 400, "Ungültiger Winkel\n", "bad-angle"},
      {&Endpoints::HandleSetTarget, "angle=100", 409, "Keine gültige Kalibrierung\n",
       "no-calibration"},
      {&Endpoints::HandleLocator, "from=JO62&to=XX", 400, "Ungültiger Locator\n", "bad-locator"},
      {&Endpoints::HandleCalibrate, "type=mid", 400, "Ungültiger Typ\n", "bad-calibration-end"},
      {&Endpoints::HandleShutdown, "action=halt", 400, "Ungültige action\n", "bad-power-action"},
      {&Endpoints::HandleRotate, "dir=stop", 200, "", ""},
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
