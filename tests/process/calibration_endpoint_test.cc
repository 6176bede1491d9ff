// The calibration endpoint through the real service on the simulated rig.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "motion_service.h"
#include "platform/jsonnum.h"

namespace kestrava::testing {
namespace {

TEST_F(Motion, CalibrationEndpoint) {
  Start(90);
  // 90° reads 1.5 V (raw 12000).
  const std::string volts = JsonNumber(12000.0 / 32767 * 4.096);
  HttpReply r = Get("/calibrate?type=min");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"voltage\":" + volts + "}\n");
  EXPECT_TRUE(WaitLog("Kalibrierung (min): 1.500 V gespeichert\n"));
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
  std::filesystem::create_directory(*dir_ / "calibration.json");
  HttpReply unsaved = Get("/calibrate?type=max");
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(unsaved.body, "Fehler beim Speichern\n");
  // The reply stays short; the log keeps the cause.
  EXPECT_TRUE(WaitLog(
      "❌ Fehler beim Speichern der Kalibrierung: open calibration.json: Is a directory\n"))
      << Log();
  // min = max now: the default's angle, with the reason.
  EXPECT_NE(Get("/angle").body.find(R"("calibration":"Minimum und Maximum liegen weniger als)"),
            std::string::npos);
}

TEST_F(Motion, CalibrationWithFailingSensor) {
  Start(90, 24, {{"KESTRAVA_SIM_I2C", "fail-after:2"}});
  for (const char* q : {"?type=min", "?type=BAD"}) {
    HttpReply r = Get(std::string("/calibrate") + q);
    EXPECT_EQ(r.status, 500) << q;
    EXPECT_EQ(r.body, "Fehler beim Lesen der Spannung\n") << q;
  }
  EXPECT_TRUE(WaitLog("Fehler beim Lesen des Poti\n", 5s, 2));
}

}  // namespace
}  // namespace kestrava::testing
