// Manual motion through the real service on the simulated rig: its limits,
// the soft stop, the limit watch, a failing sensor.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "motion_service.h"

namespace kestrava::testing {
namespace {

TEST_F(Motion, ManualMotionAndStop) {
  Start(180);
  for (const char* q : {"", "?dir=stop", "?dir=LEFT", "?dir=oben"}) {
    HttpReply r = Get(std::string("/manual") + q);
    EXPECT_EQ(r.status, 200) << q;
  }
  // Each reply came once the loop had taken its request, and a motion
  // logs its line and sets the bridge's lines as it is taken.
  EXPECT_EQ(Log().find("Manuell"), std::string::npos);
  EXPECT_EQ(ReadTrace(*dir_ / "trace").max_angle, -1e9);  // no pin changed

  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("↪️ Manuell nach rechts\n"));
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%"));
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n"));
  ASSERT_TRUE(WaitMotorStands()) << Log();
  ExpectStoppedWithPinsLow();
  EXPECT_GT(ReadTrace(*dir_ / "trace").max_angle, 185);
  // The requests before drove nothing later either: one run, to the right.
  EXPECT_GE(ReadTrace(*dir_ / "trace").min_angle, 180);
  EXPECT_EQ(CountOf(Log(), "🔄 PWM-Loop gestartet"), 1) << Log();

  ASSERT_EQ(Get("/manual?dir=left").status, 200);
  ASSERT_TRUE(WaitLog("↩️ Manuell nach links\n"));
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n", 30s, 2));
}

TEST_F(Motion, ManualLimitsAreInclusive) {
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
    Start(c.angle, 1);
    ASSERT_EQ(Get(std::string("/manual?dir=") + c.dir).status, 200);
    EXPECT_TRUE(WaitLog(c.expect, 5s)) << Log();
    service_.proc.reset();
  }
}

TEST_F(Motion, LimitReplyComesAfterTheSoftStop) {
  // Beyond the right limit, a slow run back left under way: a request to the
  // right takes the limit path and ends that run first.
  Start(453, 0.5);
  ASSERT_EQ(Get("/manual?dir=left").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%"));
  auto t0 = std::chrono::steady_clock::now();
  HttpReply r = Get("/manual?dir=right");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 200);
  std::string log = Log();
  EXPECT_NE(log.find("🚫 Rechtsanschlag erreicht.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("✅ Motor gestoppt.\n"), std::string::npos) << log;  // before the reply
  EXPECT_GT(took, 1s);
}

TEST_F(Motion, LimitWatchStopsAManualMotionWithoutABrowser) {
  // The loop reads all through the run and stops softly where the mast, at
  // the speed it measured, comes to stand at the end.
  Start(444, 6);
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("🚫 Rechtsanschlag erreicht.\n", 20s)) << Log();
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << Log();
  ExpectStoppedWithPinsLow();
  TraceEnd t = ReadTrace(*dir_ / "trace");
  EXPECT_LE(t.max_angle, 450.5);  // well before the mechanical stop at 455
  EXPECT_GT(t.max_angle, 447);
  EXPECT_NE(Log().find("🧘 Sanftes Stoppen gestartet...\n"), std::string::npos) << Log();
}

TEST_F(Motion, ManualRunEndedAtTheLimitLeavesNothingStuck) {
  // The left end, from the page and from the network protocol: afterwards
  // the next command works at once.
  Start(-80, 6, {});
  ASSERT_EQ(Get("/manual?dir=left").status, 200);
  ASSERT_TRUE(WaitLog("🚫 Linksanschlag erreicht.\n", 20s)) << Log();
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << Log();
  ExpectStoppedWithPinsLow();
  ASSERT_EQ(Get("/settarget?angle=-80").status, 200);
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n", 20s)) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find("Zwangsstopp"), std::string::npos) << log;
  EXPECT_EQ(log.find("Richtungswechsel"), std::string::npos) << log;
  EXPECT_NEAR(ArrivalAngle(), -80, 2.05) << log;
  ExpectStoppedWithPinsLow();
}

TEST_F(Motion, SensorFailureInManualGives500AndNoMotion) {
  Start(180, 24, {{"KESTRAVA_SIM_I2C", "fail-after:2"}});
  HttpReply r = Get("/manual?dir=left");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("Config schreiben fehlgeschlagen: ", 0), 0u) << r.body;
  // The reply came once the loop had refused the request; a motion would
  // have logged its line and set the bridge's lines before.
  EXPECT_EQ(Log().find("Manuell"), std::string::npos);
  EXPECT_EQ(ReadTrace(*dir_ / "trace").lines, 0);
}

}  // namespace
}  // namespace kestrava::testing
