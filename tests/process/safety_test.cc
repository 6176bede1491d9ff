// What stops the rotator, through the real service on the simulated rig:
// STOP against the move task, angles that are not finite, targets beyond the
// mechanics, a blocked rotor, the dead-man form of /manual, and a STOP whose
// own reading fails.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "platform/wiring.h"
#include "support/process.h"

namespace kestrava::testing {
namespace {

struct Trace {
  std::map<int, bool> last_level;
  double last_angle = NAN, max_angle = -1e9;
  int lines = 0;
};

Trace ReadTrace(const std::filesystem::path& file) {
  Trace t;
  std::ifstream in(file);
  double ms, angle;
  int pin, level;
  while (in >> ms >> pin >> level >> angle) {
    t.last_level[pin] = level != 0;
    t.last_angle = angle;
    t.max_angle = std::max(t.max_angle, angle);
    ++t.lines;
  }
  return t;
}

int Count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class Safety : public ::testing::Test {
 protected:
  void Start(double angle, double speed, std::map<std::string, std::string> env = {},
             std::string_view calibration = "{\"min_voltage\": 1, \"max_voltage\": 3}") {
    PrepareServiceDir(*dir_, calibration);
    env["KESTRAVA_SIM_ANGLE"] = fmt::format("{}", angle);
    env["KESTRAVA_SIM_SPEED"] = fmt::format("{}", speed);
    env["KESTRAVA_SIM_TRACE"] = (*dir_ / "trace").string();
    service_ = StartService(*dir_, env);
    ASSERT_NE(service_.port, 0) << (service_.proc ? service_.proc->Stderr() : "");
  }
  void Fresh() {
    service_.proc.reset();
    dir_ = std::make_unique<ScratchDir>();
  }
  HttpReply Get(std::string_view path) { return Curl(service_.port, path); }
  std::string Log() { return service_.proc->Stderr(); }
  bool WaitLog(std::string_view text, std::chrono::milliseconds t = 30s, int count = 1) {
    return service_.proc->WaitForStderr(text, t, count);
  }
  Trace PinTrace() { return ReadTrace(*dir_ / "trace"); }
  // Waits until the motor stands by the service's own record (MotorStands).
  bool WaitMotorStands(std::chrono::milliseconds t = 30s) {
    return WaitUntil([&] { return MotorStands(Log(), *dir_ / "trace"); }, t);
  }
  void ExpectPinsLow() {
    Trace t = PinTrace();
    for (int pin : {wiring::kIn1, wiring::kIn2, wiring::kEnable})
      EXPECT_FALSE(t.last_level[pin]) << "pin " << pin;
  }
  double TargetShown() {
    std::smatch m;
    std::string body = Get("/angle").body;
    if (!std::regex_search(body, m, std::regex(R"("target":(-?[\d.e+-]+))"))) return NAN;
    return std::stod(m[1]);
  }

  std::unique_ptr<ScratchDir> dir_ = std::make_unique<ScratchDir>();
  Service service_;
};

TEST_F(Safety, StopEndsTheMoveWithoutDrivingBack) {
  // Fast enough that the mast coasts well over 2° between STOP's reading and
  // any later one, so a move task steering to that reading would turn back.
  Start(-80, 250);
  ASSERT_EQ(Get("/settarget?angle=440").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << Log();
  // The move ended once the motor stood, so a step that turned the coasted
  // mast back would have come before; its run has ended too. (The handshake's
  // timer on simulated time: control_loop_test.)
  ASSERT_TRUE(WaitMotorStands()) << Log();
  std::string log = Log();
  EXPECT_EQ(Count(log, "🔄 PWM-Loop gestartet"), 1) << log;
  EXPECT_EQ(log.find("Richtungswechsel"), std::string::npos) << log;
  // The move task waited for STOP's soft stop instead of starting a second
  // one that would only run into the handshake's timer.
  EXPECT_EQ(log.find("Zwangsstopp"), std::string::npos) << log;
  EXPECT_LT(log.find("✅ Motor gestoppt."), log.find("🏁 Bewegung abgeschlossen.")) << log;
  ExpectPinsLow();
  Trace t = PinTrace();
  EXPECT_EQ(t.last_angle, t.max_angle) << log;  // it coasted on and stayed there
}

TEST_F(Safety, TargetStoredDuringTheStopIsPursuedAfterIt) {
  Start(180, 24);
  ASSERT_EQ(Get("/settarget?angle=300").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_EQ(Get("/settarget?angle=200").status, 200);  // during the ramp-down
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n", 60s, 2)) << Log();
  std::string log = Log();
  const size_t stopped = log.find("✅ Motor gestoppt.");
  const size_t second = log.find("🚀 Starte Bewegung", log.find("🚀 Starte Bewegung") + 1);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(stopped, second) << log;  // the new move began once the stop was over
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(✅ Ziel erreicht bei (-?\d+\.\d)°)"))) << log;
  EXPECT_NEAR(std::stod(m[1]), 200, 2.05);
}

TEST_F(Safety, StopWhoseReadingFailsKeepsTheTarget) {
  // Conversions 1 and 2 are taken at start-up; the third, STOP's, fails once.
  Start(180, 24, {{"KESTRAVA_SIM_I2C", "fail-at:3"}});
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_TRUE(WaitLog("🛑 STOP gedrückt → Motor sanft abbremsen\n"));
  EXPECT_NEAR(TargetShown(), 180, 0.1);  // not 0: pressing STOP must not turn the mast
}

TEST_F(Safety, NothingMovesWithoutAValidCalibration) {
  // Each of these once drove the mast into a mechanical stop; equal points
  // gave an angle that is not finite. Now every one counts as no calibration.
  struct Case {
    const char* file;  // "": no file
    const char* warning;
  } cases[] = {
      {R"({"min_voltage": NaN, "max_voltage": 3})", "Fehler beim Lesen der Kalibrierung"},
      {R"({"min_voltage": 3})", "Ungültige Kalibrierung, verwende Default: max_voltage fehlt"},
      {"{}", "Ungültige Kalibrierung"},
      {R"({"min_voltage": 2, "max_voltage": 2})", "Ungültige Kalibrierung"},
      {"", "Keine Kalibrierungsdatei gefunden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Fresh();
    Start(20, 30, {}, c.file);
    EXPECT_NE(Log().find(c.warning), std::string::npos) << Log();
    for (const char* q : {"/settarget?angle=10", "/locator?from=JJ00AA&to=KJ00AA",
                          "/manual?dir=left", "/manual?dir=right"}) {
      HttpReply r = Get(q);
      EXPECT_EQ(r.status, 409) << q;
      EXPECT_EQ(r.body, "Keine gültige Kalibrierung\n") << q;
    }
    // The angle still shows, and why nothing moves.
    HttpReply status = Get("/angle");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find(R"("calibration":"nicht kalibriert")"), std::string::npos)
        << status.body;
    // Each reply came once the loop had taken the request, and /angle's
    // after all of them: a motion sets the bridge's lines as it is taken.
    std::string log = Log();
    EXPECT_EQ(log.find("🔄 PWM-Loop"), std::string::npos) << log;
    EXPECT_EQ(log.find("Manuell"), std::string::npos) << log;
    EXPECT_EQ(PinTrace().lines, 0);  // no pin ever went high
  }
}

TEST_F(Safety, LimitWatchStopsAMotionWhoseAngleTurnsNonFinite) {
  // So slow that both calibration points read the same count.
  Start(181, 0.001);
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("↪️ Manuell nach rechts\n"));
  ASSERT_EQ(Get("/calibrate?type=min").status, 200);
  ASSERT_EQ(Get("/calibrate?type=max").status, 200);
  ASSERT_TRUE(WaitLog("❌ Ungültiger Winkel – Kalibrierung prüfen\n", 5s)) << Log();
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << Log();
  // The watches look only while a run is under way: once it has ended, no
  // second line can come.
  ASSERT_TRUE(WaitMotorStands()) << Log();
  EXPECT_EQ(Count(Log(), "❌"), 1) << Log();
  ExpectPinsLow();
}

TEST_F(Safety, TargetsBeyondTheMechanicsStoreNothing) {
  Start(180, 24);
  for (const char* q : {"?angle=720", "?angle=-90.5", "?angle=450.5", "?angle=NaN"}) {
    HttpReply r = Get(std::string("/settarget") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "Ungültiger Winkel\n") << q;
  }
  // /angle came after the refused targets, through the loop: a move
  // starts as its target is taken, with its line.
  EXPECT_NEAR(TargetShown(), 180, 0.1);
  EXPECT_EQ(Log().find("🚀 Starte Bewegung"), std::string::npos) << Log();
}

TEST_F(Safety, BlockedRotorStops) {
  // An obstacle 3° to the right: the mast runs into it and the motor keeps
  // driving against it.
  for (const char* command : {"/manual?dir=right", "/settarget?angle=300"}) {
    SCOPED_TRACE(command);
    Fresh();
    Start(180, 6, {{"KESTRAVA_SIM_BLOCK", "183"}});
    ASSERT_EQ(Get(command).status, 200);
    ASSERT_TRUE(WaitLog("❌ Rotor blockiert – Motor gestoppt\n", 20s)) << Log();
    ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << Log();
    if (std::string_view(command).starts_with("/settarget")) {
      ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
    }
    // The guard ended what drove the motor: once its run has ended and the
    // loop has taken a request after it, a run it began again would show
    // in the lines.
    ASSERT_TRUE(WaitMotorStands()) << Log();
    EXPECT_EQ(Get("/angle").status, 200);
    std::string log = Log();
    EXPECT_EQ(Count(log, "🔄 PWM-Loop gestartet"), 1) << log;  // nothing drove it again
    // Not before the rotor had been still for 5 s.
    EXPECT_GE(Count(log.substr(0, log.find("❌ Rotor")), "⚡️ Vollgas erreicht: 100%"), 1);
    ExpectPinsLow();
  }
}

TEST_F(Safety, DeadManMotionLastsWhileItsRequestRepeats) {
  Start(180, 6);
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 2500ms) {
    ASSERT_EQ(Get("/manual?dir=right&hold=1").status, 200);
    std::this_thread::sleep_for(300ms);
  }
  std::string log = Log();
  EXPECT_EQ(Count(log, "↪️ Manuell nach rechts"), 1) << log;  // only the first request logs
  EXPECT_EQ(Count(log, "🔄 PWM-Loop gestartet"), 1) << log;
  EXPECT_EQ(log.find("Sanftes Stoppen"), std::string::npos) << log;
  // The repeats stop, as when a phone loses its network: the motion ends by itself.
  ASSERT_TRUE(WaitLog("🧘 Sanftes Stoppen gestartet...\n", 3s)) << Log();
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n", 5s)) << Log();
  EXPECT_EQ(Log().find("STOP gedrückt"), std::string::npos);
  ExpectPinsLow();
}

}  // namespace
}  // namespace kestrava::testing
