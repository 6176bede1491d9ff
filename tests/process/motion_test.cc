// Motion through the real service on the simulated rig: the move to a
// target, the locator, the manual endpoint and its limits, the limit watch,
// the calibration and power endpoints, and the end on a signal.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/jsonnum.h"
#include "platform/wiring.h"
#include "support/process.h"

namespace kestrava::testing {
namespace {

// Starts the service binary as a child process on a simulated rig, drives it with HTTP requests
// and signals, and checks the replies, the stderr log and the pin trace. Start prepares a scratch
// directory, passes the rig's angle, speed and trace path in the environment and stores the
// process the other helpers use, so it must come first. Tests usually wait for a log line before
// they read the trace, where the last row of a pin gives its end level. The power tests put fake
// programs into the same directory that record how they were called.
struct TraceEnd {
  std::map<int, bool> last_level;
  double max_angle = -1e9, min_angle = 1e9;
  int lines = 0;
};

// Reads rows of ms, pin, level and angle until one does not parse. With no rows the extremes keep
// their initial values, and ManualMotionAndStop relies on that to show that no pin changed.
TraceEnd ReadTrace(const std::filesystem::path& file) {
  TraceEnd t;
  std::ifstream in(file);
  double ms, angle;
  int pin, level;
  while (in >> ms >> pin >> level >> angle) {
    // A later row overwrites an earlier one of the same pin, so the map ends with the final
    // levels.
    t.last_level[pin] = level != 0;
    t.max_angle = std::max(t.max_angle, angle);
    t.min_angle = std::min(t.min_angle, angle);
    ++t.lines;
  }
  return t;
}

class Motion : public ::testing::Test {
 protected:
  void Start(double angle, double speed = 24, std::map<std::string, std::string> env = {}) {
    PrepareServiceDir(*dir_);
    // These three are set after the caller's map came in and so override it; other keys, such as
    // KESTRAVA_SIM_I2C, pass through untouched.
    env["KESTRAVA_SIM_ANGLE"] = fmt::format("{}", angle);
    env["KESTRAVA_SIM_SPEED"] = fmt::format("{}", speed);
    env["KESTRAVA_SIM_TRACE"] = (*dir_ / "trace").string();
    service_ = StartService(*dir_, env);
    // Port 0 counts as a failed start. The process pointer may be null then, so it is tested
    // before its log is printed.
    ASSERT_NE(service_.port, 0) << (service_.proc ? service_.proc->Stderr() : "");
  }
  HttpReply Get(std::string_view path) { return Curl(service_.port, path); }
  std::string Log() { return service_.proc->Stderr(); }
  bool WaitLog(std::string_view text, std::chrono::milliseconds t = 30s, int count = 1) {
    return service_.proc->WaitForStderr(text, t, count);
  }
  void ExpectStoppedWithPinsLow() {
    TraceEnd t = ReadTrace(*dir_ / "trace");
    // operator[] yields false for a pin that has no row, so an empty trace would otherwise look
    // like a proper stop.
    ASSERT_GT(t.lines, 0);
    for (int pin : {wiring::kIn1, wiring::kIn2, wiring::kEnable})
      EXPECT_FALSE(t.last_level[pin]) << "pin " << pin;
  }
  // The angle of the first arrival line.
  double ArrivalAngle() {
    std::smatch m;
    std::string log = Log();
    // Without an arrival line the result is NAN, which fails the tolerance checks because every
    // ordered comparison with it is false.
    if (!std::regex_search(log, m, std::regex(R"(✅ Ziel erreicht bei (-?\d+\.\d)°\n)"))) return NAN;
    return std::stod(m[1]);
  }

  void Fresh() {
    // The process handle is released before its directory is replaced, since the service works and
    // writes its trace there.
    service_.proc.reset();
    dir_ = std::make_unique<ScratchDir>();
  }

  // Members are destroyed in reverse order, so service_ goes first and the directory outlives it.
  std::unique_ptr<ScratchDir> dir_ = std::make_unique<ScratchDir>();
  Service service_;
};

TEST_F(Motion, MovesToTargetsInBothDirections) {
  struct Case {
    double from, target;
  } cases[] = {{180, 186}, {180, 172}, {180, 260}, {180, 100}, {10, 400}, {10, -50}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.target);
    // A new directory and process for each case keep the log and the trace to this one move, so
    // the first arrival line is its own.
    Fresh();
    Start(c.from);
    ASSERT_EQ(Get(fmt::format("/settarget?angle={}", c.target)).status, 200);
    ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
    double arrived = ArrivalAngle();
    // Compares on the circle, because a target may be reached a full turn away. For target 400 and
    // arrival 39, remainder(361, 360) is 1; for target -50 and arrival 310 it is 0.
    double wrapped = std::remainder(c.target - arrived, 360);
    EXPECT_LT(std::fabs(wrapped), 2.05) << Log();
    if (c.target == 400) {
      EXPECT_LT(arrived, 45);  // the short way to 40, not to 400
    }
    std::string log = Log();
    // A missing start line gives npos, the largest size_t, so the comparison fails in that case
    // too.
    EXPECT_LT(log.find("🚀 Starte Bewegung zum Zielwinkel ..."), log.find("✅ Ziel erreicht"));
    EXPECT_EQ(log.find("Richtungswechsel"), std::string::npos) << log;  // no reversal
    ExpectStoppedWithPinsLow();
    service_.proc.reset();
  }
}

TEST_F(Motion, NewTargetSteersTheMoveUnderWay) {
  Start(180);
  ASSERT_EQ(Get("/settarget?angle=300").status, 200);
  // At 24 °/s the 120° to the first target take at least 5 s. Waiting for full power makes sure
  // the second target meets a running motor.
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  ASSERT_EQ(Get("/settarget?angle=200").status, 200);
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
  EXPECT_NEAR(ArrivalAngle(), 200, 2.05);
  // One move task only: the second target did not start another.
  std::string log = Log();
  // The outer search begins one past the first start line, so npos means there is no second one.
  EXPECT_EQ(log.find("🚀 Starte Bewegung", log.find("🚀 Starte Bewegung") + 1), std::string::npos);
  ExpectStoppedWithPinsLow();
}

TEST_F(Motion, StopEndsAMoveUnderWay) {
  Start(180);
  ASSERT_EQ(Get("/settarget?angle=350").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << Log();
  std::this_thread::sleep_for(300ms);
  ExpectStoppedWithPinsLow();
  // The target was 350. A peak below 300 shows that STOP cut the move short and that it did not
  // merely run to its end.
  EXPECT_LT(ReadTrace(*dir_ / "trace").max_angle, 300);
}

TEST_F(Motion, FailingSensorEndsTheMove) {
  // Two conversions at start-up, then a few control steps.
  Start(180, 24, {{"KESTRAVA_SIM_I2C", "fail-after:6"}});
  ASSERT_EQ(Get("/settarget?angle=300").status, 200);
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
  std::string log = Log();
  size_t err = log.find("Fehler beim Lesen des Winkels: ");
  ASSERT_NE(err, std::string::npos) << log;
  // The read error has to be logged before the end of the move, which ties the end to the failing
  // sensor.
  EXPECT_LT(err, log.find("🏁 Bewegung abgeschlossen."));
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << log;
  ExpectStoppedWithPinsLow();
}

TEST_F(Motion, LocatorTurnsTheMastToTheBearing) {
  Start(180, 20);
  HttpReply r = Get("/locator?from=JJ00AA&to=KJ00AA");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // The two locators are one field apart, 20° of longitude at nearly 0° latitude. At about 111.19
  // km per degree that gives some 2223.9 km due east. The pattern leaves the last digits of the
  // distance open.
  std::regex body(R"(^\{"dist":2223\.89\d*,"target":90\}\n$)");
  EXPECT_TRUE(std::regex_match(r.body, body)) << r.body;
  EXPECT_TRUE(WaitLog("📡 Berechne Richtung von JJ00AA nach KJ00AA ...\n"));
  EXPECT_TRUE(WaitLog("Zielrichtung: 90.0° – Entfernung: 2223.9 km\n"));
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
  EXPECT_NEAR(ArrivalAngle(), 90, 2.05);

  // A bad locator: the first line, then 400, nothing stored, no move.
  HttpReply bad = Get("/locator?from=JJ00AA&to=KJ0");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Ungültiger Locator\n");
  EXPECT_TRUE(WaitLog("📡 Berechne Richtung von JJ00AA nach KJ0 ...\n"));
  // Gives a move that was started by mistake time to log its line before the absence of that line
  // is checked.
  std::this_thread::sleep_for(300ms);
  // Searches from the end line of the first move, so that move's own start line does not count.
  EXPECT_EQ(Log().find("🚀 Starte Bewegung", Log().find("🏁 Bewegung abgeschlossen.")),
            std::string::npos);
  // Lower case is the same place.
  HttpReply lower = Get("/locator?from=jj00aa&to=kj00aa");
  EXPECT_EQ(lower.body, r.body);
}

TEST_F(Motion, ManualMotionAndStop) {
  Start(180);
  // A missing direction, "stop", wrong case and an unknown word are all answered with 200 and move
  // nothing.
  for (const char* q : {"", "?dir=stop", "?dir=LEFT", "?dir=oben"}) {
    HttpReply r = Get(std::string("/manual") + q);
    EXPECT_EQ(r.status, 200) << q;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Log().find("Manuell"), std::string::npos);
  // The exact comparison holds because -1e9 is the untouched initial value; a single trace row
  // would replace it.
  EXPECT_EQ(ReadTrace(*dir_ / "trace").max_angle, -1e9);  // no pin changed

  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("↪️ Manuell nach rechts\n"));
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%"));
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n"));
  std::this_thread::sleep_for(100ms);
  ExpectStoppedWithPinsLow();
  // Turning right raises the angle, so a peak above 185 shows the mast really moved from 180.
  EXPECT_GT(ReadTrace(*dir_ / "trace").max_angle, 185);

  ASSERT_EQ(Get("/manual?dir=left").status, 200);
  ASSERT_TRUE(WaitLog("↩️ Manuell nach links\n"));
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  // Count 2, because the line of the first stop is still in the log and would satisfy a plain wait
  // at once.
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n", 30s, 2));
}

TEST_F(Motion, ManualLimitsAreInclusive) {
  // Each limit is tried from both sides: 0.05° beyond -90 or 450 the motion is refused, 0.1°
  // inside it starts.
  struct Case {
    double angle;
    const char* dir;
    const char* expect;
  } cases[] = {
      {-90.05, "left", "🚫 Linksanschlag erreicht.\n"},
      {-89.9, "left", "↩️ Manuell nach links\n"},
      {450.05, "right", "🚫 Rechtsanschlag erreicht.\n"},
      {449.9, "right", "↪️ Manuell nach rechts\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.angle);
    Fresh();
    // At 1 °/s the mast hardly moves while the request is handled, which matters with starting
    // angles this close to the limit.
    Start(c.angle, 1);
    ASSERT_EQ(Get(std::string("/manual?dir=") + c.dir).status, 200);
    EXPECT_TRUE(WaitLog(c.expect, 5s)) << Log();
    service_.proc.reset();
  }
}

TEST_F(Motion, LimitReplyComesAfterTheSoftStop) {
  // Half a degree short of 450 the first request is still accepted. The mast is then expected to
  // be past the limit when the second one arrives.
  Start(449.5, 6);
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%"));
  auto t0 = std::chrono::steady_clock::now();
  HttpReply r = Get("/manual?dir=right");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 200);
  // Read right after the reply without waiting, so both lines must have been logged before the
  // reply came.
  std::string log = Log();
  EXPECT_NE(log.find("🚫 Rechtsanschlag erreicht.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("✅ Motor gestoppt.\n"), std::string::npos) << log;  // before the reply
  // The time covers only the second request, so the ramp down has to happen inside it; a reply
  // sent ahead of the soft stop would come sooner.
  EXPECT_GT(took, 1s);
}

TEST_F(Motion, LimitWatchStopsAManualMotionWithoutABrowser) {
  // At 6 °/s a reading every 200 ms sees the mast at most about 1.3° past 450.
  Start(444, 6);
  // No further request is sent until the trace has been checked, so the stop must come from the
  // service's own watch.
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("🏁 Endanschlag erreicht.\n", 20s)) << Log();
  std::this_thread::sleep_for(500ms);
  TraceEnd t = ReadTrace(*dir_ / "trace");
  EXPECT_FALSE(t.last_level[22]);
  EXPECT_LT(t.max_angle, 452);  // well before the mechanical stop at 455
  // The lower bound shows that the mast did cross the limit and was not halted early for another
  // reason.
  EXPECT_GT(t.max_angle, 450);
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << Log();
}

TEST_F(Motion, SensorFailureInManualGives500AndNoMotion) {
  // The two good readings are used up at start-up, so the reading for the manual request is the
  // one that fails.
  Start(180, 24, {{"KESTRAVA_SIM_I2C", "fail-after:2"}});
  HttpReply r = Get("/manual?dir=left");
  EXPECT_EQ(r.status, 500);
  // rfind from position 0 can match only at the very start, which makes this a prefix test and
  // leaves the rest of the message open.
  EXPECT_EQ(r.body.rfind("Config schreiben fehlgeschlagen: ", 0), 0u) << r.body;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Log().find("Manuell"), std::string::npos);
}

TEST_F(Motion, CalibrationEndpoint) {
  Start(90);
  // 90° reads 1.5 V (raw 12000).
  const std::string volts = JsonNumber(12000.0 / 32767 * 4.096);
  HttpReply r = Get("/calibrate?type=min");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"voltage\":" + volts + "}\n");
  // The log rounds to three decimals: 12000 / 32767 * 4.096 is about 1.50005 V. The reply and the
  // file carry the full number.
  EXPECT_TRUE(WaitLog("Kalibrierung (min): 1.500 V gespeichert\n"));
  // The whole text is compared, so key order, indentation and the absence of a final newline are
  // fixed as well.
  EXPECT_EQ(dir_->Read("calibration.json"),
            "{\n  \"min_voltage\": " + volts + ",\n  \"max_voltage\": 3\n}");
  // Live at once: the present angle is now the 0° end.
  EXPECT_EQ(Get("/angle").body.rfind("{\"angle\":0,", 0), 0u);

  for (const char* q : {"?type=MIN", "", "?type=mitte"}) {
    HttpReply bad = Get(std::string("/calibrate") + q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(bad.body, "Ungültiger Typ\n") << q;
  }

  // A file that cannot be written: 500, the new point live all the same.
  std::filesystem::remove(*dir_ / "calibration.json");
  // A directory under the file's name makes the write fail even for root, whom permission bits
  // would not hold back.
  std::filesystem::create_directory(*dir_ / "calibration.json");
  HttpReply unsaved = Get("/calibrate?type=max");
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(unsaved.body, "Fehler beim Speichern\n");
  // The mast has not moved since the min point was set, so both points get the same voltage and
  // the span is zero.
  EXPECT_EQ(Get("/angle").body, "");  // min = max now: no finite angle
}

TEST_F(Motion, CalibrationWithFailingSensor) {
  Start(90, 24, {{"KESTRAVA_SIM_I2C", "fail-after:2"}});
  // The unknown type also gets the 500, not the 400 for a bad type: the voltage is read before the
  // type is judged.
  for (const char* q : {"?type=min", "?type=BAD"}) {
    HttpReply r = Get(std::string("/calibrate") + q);
    EXPECT_EQ(r.status, 500) << q;
    EXPECT_EQ(r.body, "Fehler beim Lesen der Spannung\n") << q;
  }
  EXPECT_TRUE(WaitLog("Fehler beim Lesen des Poti\n", 5s, 2));
}

// The simulator never runs sudo: the power command goes to the program that
// KESTRAVA_SIM_POWER names, or only to the log. A fake sudo on PATH would
// catch a call that slipped through.
class Power : public Motion {
 protected:
  void StartWithPower(int exit_status, bool with_program = true) {
    for (const char* name : {"sudo", "power"}) {
      // Both names get the same script, which appends its arguments to a file of its own and exits
      // with the given status. power-calls shows what was run, and sudo-calls must stay empty.
      dir_->Write(std::string("bin/") + name,
                  fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\nexit {}\n",
                              (*dir_ / (std::string(name) + "-calls")).string(), exit_status));
      chmod((*dir_ / "bin" / name).c_str(), 0755);
    }
    // The fake directory comes first, so a sudo called by its bare name would resolve to the
    // script.
    std::map<std::string, std::string> env{{"PATH", (*dir_ / "bin").string() + ":/usr/bin:/bin"}};
    if (with_program) env["KESTRAVA_SIM_POWER"] = (*dir_ / "bin/power").string();
    Start(180, 24, env);
  }
};

TEST_F(Power, ShutdownAndRebootRunTheirCommandAfterTwoSeconds) {
  StartWithPower(0);
  struct Case {
    const char* action;
    const char* status;
    const char* line;
    const char* args;
  } cases[] = {
      {"shutdown", "shutdown initiated", "🖥️  Raspberry Pi wird jetzt heruntergefahren ...\n",
       "shutdown -h now\n"},
      {"reboot", "reboot initiated", "🖥️  Raspberry Pi wird neu gestartet ...\n", "reboot\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.action);
    // The script appends, so the call of the previous case is removed to let the arguments be
    // compared exactly.
    std::filesystem::remove(*dir_ / "power-calls");
    int warnings = 0;
    // Both actions log the same warning and share one service. The warnings already there are
    // counted and the wait asks for one more: 1 in the first case, 2 in the second.
    for (size_t p = Log().find("⚠️  Shutdown über"); p != std::string::npos;
         p = Log().find("⚠️  Shutdown über", p + 1))
      ++warnings;
    auto t0 = std::chrono::steady_clock::now();
    HttpReply r = Get(std::string("/shutdown?action=") + c.action);
    EXPECT_EQ(r.body, std::string("{\"status\":\"") + c.status + "\"}\n");
    EXPECT_TRUE(WaitLog("⚠️  Shutdown über Weboberfläche angefordert!\n", 1s, warnings + 1));
    EXPECT_EQ(Log().find(c.line), std::string::npos);  // not yet
    ASSERT_TRUE(WaitLog(c.line, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The log line can appear before the script has written its arguments, so the file is polled
    // for up to 5 s.
    while (dir_->Read("power-calls").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dir_->Read("power-calls"), c.args);
  }
  EXPECT_EQ(Log().find("❌"), std::string::npos);
  EXPECT_EQ(dir_->Read("sudo-calls"), "");
}

TEST_F(Power, WithoutAProgramTheCommandIsOnlyLogged) {
  StartWithPower(0, false);
  struct Case {
    const char* action;
    const char* line;
  } cases[] = {
      {"shutdown", "🖥️ Simulierter Rotor: sudo shutdown -h now nicht ausgeführt\n"},
      {"reboot", "🖥️ Simulierter Rotor: sudo reboot nicht ausgeführt\n"},
  };
  for (auto& c : cases) {
    ASSERT_EQ(Get(std::string("/shutdown?action=") + c.action).status, 200);
    EXPECT_TRUE(WaitLog(c.line, 5s)) << Log();
  }
  // Leaves a stray call time to reach the fake sudo before its file is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(dir_->Read("sudo-calls"), "");
  EXPECT_EQ(Log().find("❌"), std::string::npos) << Log();
}

TEST_F(Power, FailingCommandAndBadActions) {
  StartWithPower(1);
  for (const char* q : {"?action=Reboot", "?action=SHUTDOWN", ""}) {
    HttpReply r = Get(std::string("/shutdown") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "Ungültige action\n") << q;
  }
  // Three refused actions leave three warnings, so the warning is logged before the action is
  // checked.
  EXPECT_TRUE(WaitLog("⚠️  Shutdown über Weboberfläche angefordert!\n", 1s, 3));
  ASSERT_EQ(Get("/shutdown?action=reboot").status, 200);
  // The status in this line is the one the fake program was told to exit with.
  EXPECT_TRUE(WaitLog("❌ Fehler beim Reboot: exit status 1\n", 5s)) << Log();
  // A failed power command must not take the service down with it.
  EXPECT_TRUE(service_.proc->Running());
}

TEST_F(Motion, TerminationWhileRunningStopsSoftly) {
  Start(180);
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%"));
  service_.proc->Signal(SIGTERM);
  // Status 0 means that the signal was handled and the program ended in order; it did not die by
  // the signal.
  ASSERT_EQ(service_.proc->Wait(10s), 0);
  std::string log = Log();
  size_t watcher = log.find("🛑 Beende Programm – Motor wird gestoppt ...\n");
  ASSERT_NE(watcher, std::string::npos) << log;
  // Searching from the watcher's line on counts only what was logged after the signal.
  EXPECT_NE(log.find("🧘 Sanftes Stoppen gestartet...", watcher), std::string::npos);
  EXPECT_NE(log.find("🛑 PWM-Loop beendet", watcher), std::string::npos);
  EXPECT_NE(log.find("✅ Motor gestoppt.", watcher), std::string::npos);
  ExpectStoppedWithPinsLow();
}

TEST_F(Motion, TerminationDuringAReversalLeavesNothingDriving) {
  // The move task reverses; the signal comes while the reversal's soft stop
  // ramps down, and the move task keeps asking for the new direction.
  Start(180);
  ASSERT_EQ(Get("/settarget?angle=100").status, 200);
  std::this_thread::sleep_for(300ms);
  // From a mast heading left from 180 towards 100, a target of 359 lies to the right, which forces
  // the change of direction.
  ASSERT_EQ(Get("/settarget?angle=359").status, 200);
  const auto second_target = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitLog("↩️ Richtungswechsel erkannt → StopSoft()", 5s)) << Log();
  // Waits until 400 ms after the second target or 100 ms after the reversal line, whichever is
  // later. If the line comes after 50 ms the signal goes out at 400 ms, if it comes after 350 ms
  // at 450 ms.
  std::this_thread::sleep_until(
      std::max(second_target + 400ms, std::chrono::steady_clock::now() + 100ms));
  service_.proc->Signal(SIGTERM);
  ASSERT_EQ(service_.proc->Wait(10s), 0) << Log();
  std::string log = Log();
  size_t watcher = log.find("🛑 Beende Programm – Motor wird gestoppt ...\n");
  ASSERT_NE(watcher, std::string::npos) << log;
  EXPECT_NE(log.find("✅ Motor gestoppt.", watcher), std::string::npos) << log;
  // A PWM loop started after the watcher's line would mean that the move task had set the motor
  // going again during the shutdown.
  EXPECT_EQ(log.find("🔄 PWM-Loop gestartet", watcher), std::string::npos) << log;
  ExpectStoppedWithPinsLow();
}

TEST_F(Motion, FatalSignalDuringAManualMoveLeavesTheLinesLow) {
  // qemu-user takes these signals for the program it runs and dies its own way.
  if (std::getenv("KESTRAVA_TEST_EMULATOR")) GTEST_SKIP() << "native only";
  for (int sig : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Fresh();
    Start(180);
    ASSERT_EQ(Get("/manual?dir=right").status, 200);
    ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
    service_.proc->Signal(sig);
    // On Linux this is 139 for SIGSEGV and 134 for SIGABRT. The pins must be lowered without
    // turning the crash into a normal exit.
    EXPECT_EQ(service_.proc->Wait(10s), 128 + sig);  // it still dies by the signal
    ExpectStoppedWithPinsLow();
  }
}

TEST_F(Motion, PinsLowDrivesTheLinesAKilledServiceLeftHigh) {
  Start(180);
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  // SIGKILL cannot be caught, so the service gets no chance to lower its lines.
  service_.proc->Signal(SIGKILL);
  service_.proc->Wait(10s);
  // A precondition: had the line not been left high, the low levels at the end would prove nothing
  // about -pins-low.
  ASSERT_TRUE(ReadTrace(*dir_ / "trace").last_level[27]) << "the bridge drives on";

  ProcessOptions o;
  o.args = {"-pins-low"};
  o.cwd = dir_->path();
  // The same trace path as the service had, so the last rows the final check reads are those of
  // this run.
  o.env = {{"KESTRAVA_SIM_TRACE", (*dir_ / "trace").string()}};
  auto p = Process::Start(SimBinary(), o);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
  ExpectStoppedWithPinsLow();

  // Without the lines: the GPIO's fatal line, status 1.
  for (const char* gpio : {"refuse", "busy:22"}) {
    // The options are reused and this one key is overwritten on each pass, so the two failures are
    // tried one at a time.
    o.env["KESTRAVA_SIM_GPIO"] = gpio;
    auto failing = Process::Start(SimBinary(), o);
    EXPECT_EQ(failing->Wait(), 1) << gpio;
    EXPECT_NE(failing->Stderr().find(" GPIO konnte nicht geöffnet werden: "), std::string::npos)
        << failing->Stderr();
  }
}

}  // namespace
}  // namespace kestrava::testing
