// The move to a target through the real service on the simulated rig: both
// directions, a new target under way, STOP, a failing sensor, the locator.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "motion_service.h"

namespace kestrava::testing {
namespace {

TEST_F(Motion, MovesToTargetsInBothDirections) {
  struct Case {
    double from, target;
  } cases[] = {{180, 186}, {180, 172}, {180, 260}, {180, 100}, {10, 400}, {10, -50}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.target);
    Fresh();
    Start(c.from);
    ASSERT_EQ(Get(fmt::format("/settarget?angle={}", c.target)).status, 200);
    ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
    double arrived = ArrivalAngle();
    double wrapped = std::remainder(c.target - arrived, 360);
    EXPECT_LT(std::fabs(wrapped), 2.05) << Log();
    if (c.target == 400) {
      EXPECT_LT(arrived, 45);  // the short way to 40, not to 400
    }
    std::string log = Log();
    EXPECT_LT(log.find("🚀 Starte Bewegung zum Zielwinkel ..."), log.find("✅ Ziel erreicht"));
    EXPECT_EQ(log.find("Richtungswechsel"), std::string::npos) << log;  // no reversal
    ExpectStoppedWithPinsLow();
    service_.proc.reset();
  }
}

TEST_F(Motion, NewTargetSteersTheMoveUnderWay) {
  Start(180);
  ASSERT_EQ(Get("/settarget?angle=300").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  ASSERT_EQ(Get("/settarget?angle=200").status, 200);
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
  EXPECT_NEAR(ArrivalAngle(), 200, 2.05);
  // One move task only: the second target did not start another.
  std::string log = Log();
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
  ASSERT_TRUE(WaitMotorStands()) << Log();
  ExpectStoppedWithPinsLow();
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
  EXPECT_LT(err, log.find("🏁 Bewegung abgeschlossen."));
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << log;
  ExpectStoppedWithPinsLow();
}

TEST_F(Motion, LocatorTurnsTheMastToTheBearing) {
  Start(180, 20);
  HttpReply r = Get("/locator?from=JJ00AA&to=KJ00AA");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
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
  // The reply came once the loop had refused it: a move starts as a target
  // is taken, with its line.
  EXPECT_EQ(Log().find("🚀 Starte Bewegung", Log().find("🏁 Bewegung abgeschlossen.")),
            std::string::npos);
  // Two places no bearing separates: the same sub-square, the same square,
  // or a square's centre and a sub-square beside it. 400 with the text,
  // nothing stored (no "Zielrichtung" line), no move.
  const std::size_t from = Log().size();
  for (const char* q : {"from=JO31HK&to=JO31HK", "from=JO31&to=jo31", "from=JO31&to=JO31MM"}) {
    HttpReply same = Get(std::string("/locator?") + q);
    EXPECT_EQ(same.status, 400) << q;
    EXPECT_EQ(same.body, "Gleicher Standort – keine Richtung berechenbar\n") << q;
  }
  EXPECT_TRUE(WaitLog("📡 Berechne Richtung von JO31 nach JO31MM ...\n"));
  EXPECT_EQ(Log().find("Zielrichtung", from), std::string::npos) << Log();
  EXPECT_EQ(Log().find("🚀 Starte Bewegung", from), std::string::npos) << Log();
  // Lower case is the same place.
  HttpReply lower = Get("/locator?from=jj00aa&to=kj00aa");
  EXPECT_EQ(lower.body, r.body);
}

}  // namespace
}  // namespace kestrava::testing
