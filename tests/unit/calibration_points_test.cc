// Calibration points between the two ends: the angle straight between
// neighbouring points, the rules a point must meet, and the file that keeps
// them where a reader of the two ends alone still finds its ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calibration_files.h"
#include "hardware/calibration.h"

namespace kestrava::hardware {
namespace {

// The simulated rig's potentiometer 6° off at mid-range: 1 V at 0°, 3 V at
// 360°, and at 180° the voltage of 186°.
constexpr double kMid = 1 + 186.0 / 180;

TEST(CalibrationPoints, AngleIsStraightBetweenNeighbouringPoints) {
  struct Case {
    const char* name;
    double min, max;
    std::vector<CalibrationPoint> points;
    double volts, want;
  } cases[] = {
      {"no points: the ends", 1, 3, {}, 2, 180},
      {"mid-range point", 1, 3, {{180, kMid}}, kMid, 180},
      {"first half", 1, 3, {{180, kMid}}, (1 + kMid) / 2, 90},
      {"second half", 1, 3, {{180, kMid}}, (kMid + 3) / 2, 270},
      {"below 0° along the first piece", 1, 3, {{180, kMid}}, 1 - (kMid - 1) / 2, -90},
      {"beyond 360° along the last piece", 1, 3, {{180, kMid}}, 3 + (3 - kMid) / 2, 450},
      {"several points", 1, 3, {{90, 1.6}, {180, 2}, {270, 2.4}}, 1.8, 135},
      {"a point in the overlap", 1, 3, {{420, 3.5}}, 3.25, 390},
      {"a pot wired the other way", 3, 1, {{180, 4 - kMid}}, (4 - kMid + 3) / 2, 90},
      {"points that break the order are left out", 1, 3, {{90, 0.9}}, 2, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calibration cal(c.min, c.max);
    cal.SetPoints(c.points);
    EXPECT_NEAR(cal.Degrees(c.volts), c.want, 1e-9);
  }
}

TEST(CalibrationPoints, APointMustKeepTheVoltagesInOrder) {
  struct Case {
    const char* name;
    std::vector<CalibrationPoint> before;
    CalibrationPoint add;
    std::string problem;  // a part of the refusal; empty: taken
    std::vector<CalibrationPoint> after;
  } cases[] = {
      {"mid-range", {}, {180, kMid}, "", {{180, kMid}}},
      {"second one, sorted", {{180, kMid}}, {90, 1.5}, "", {{90, 1.5}, {180, kMid}}},
      {"same angle replaces", {{180, kMid}}, {180.2, 2.05}, "", {{180.2, 2.05}}},
      {"in the overlap", {}, {400, 3.3}, "", {{400, 3.3}}},
      {"voltage falls where it must rise", {{180, kMid}}, {90, 2.1}, "stetig steigen", {{180, kMid}}},
      {"beyond the end's voltage", {}, {200, 3.05}, "stetig steigen", {}},
      {"too close to a neighbour", {{180, 2}}, {190, 2.05}, "mindestens 0.1 V", {{180, 2}}},
      {"at an end", {}, {0.2, 1.2}, "Endpunkte", {}},
      {"at the other end", {}, {360, 2.9}, "Endpunkte", {}},
      {"beyond the range", {}, {460, 3.5}, "Drehbereich", {}},
      {"beyond the converter", {}, {420, 4.2}, "Messbereich", {}},
      {"not a number", {}, {std::nan(""), 2}, "endliche Zahl", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calibration cal(1, 3);
    cal.SetPoints(c.before);
    const std::string got = cal.AddPoint(c.add);
    if (c.problem.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.problem), std::string::npos) << got;
    }
    EXPECT_EQ(cal.Points(), c.after);
    EXPECT_TRUE(cal.Valid()) << cal.Problem();
  }
  // Without valid ends no point is taken.
  Calibration uncalibrated(0, 3.3, false);
  EXPECT_NE(uncalibrated.AddPoint({180, 1.6}).find("Endpunkte"), std::string::npos);
  Calibration equal_ends(2, 2);
  EXPECT_NE(equal_ends.AddPoint({180, 2}), "");
  EXPECT_TRUE(equal_ends.Points().empty());
}

TEST(CalibrationPoints, EndsMeasuredAnewThatNoLongerFitThePointsMakeTheRecordInvalid) {
  Calibration cal(1, 3);
  ASSERT_EQ(cal.AddPoint({180, kMid}), "");
  cal.SetMaxVoltage(1.9);  // below the point's voltage
  EXPECT_NE(cal.Problem().find("stetig steigen"), std::string::npos) << cal.Problem();
  // Mapped by the ends alone meanwhile, so the angle still follows the mast.
  EXPECT_NEAR(cal.Degrees(1.45), 180, 1e-9);
  ASSERT_TRUE(cal.RemovePoint(180.3));
  EXPECT_FALSE(cal.RemovePoint(180));
  EXPECT_TRUE(cal.Valid());
}

TEST(CalibrationPoints, FileOfTodayLoadsUnchangedAndPointsAreKeptBesideTheEnds) {
  ScratchDir dir;
  const std::string file = dir / "calibration.json";
  // Today's file: the ends, no points; saved back it is the same four lines.
  const std::string today = "{\n  \"min_voltage\": 1,\n  \"max_voltage\": 3\n}";
  dir.Write("calibration.json", today);
  ::testing::internal::CaptureStderr();
  auto loaded = LoadCalibration(file);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(loaded->MinVoltage(), 1);
  EXPECT_EQ(loaded->MaxVoltage(), 3);
  EXPECT_TRUE(loaded->Points().empty());
  ASSERT_FALSE(loaded->Save(file));
  EXPECT_EQ(dir.Read("calibration.json"), today);

  // With points: after the ends, and back bit for bit.
  const double v = 16922 * 4.096 / 32767;
  ASSERT_EQ(loaded->AddPoint({180, v}), "");
  ASSERT_EQ(loaded->AddPoint({90, 1.5}), "");
  ASSERT_FALSE(loaded->Save(file));
  const std::string with_points =
      "{\n  \"min_voltage\": 1,\n  \"max_voltage\": 3,\n  \"points\": [\n"
      "    {\"degrees\": 90, \"volts\": 1.5},\n"
      "    {\"degrees\": 180, \"volts\": 2.115314554277169}\n  ]\n}";
  EXPECT_EQ(dir.Read("calibration.json"), with_points);
  ::testing::internal::CaptureStderr();
  auto again = LoadCalibration(file);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(again->Points().size(), 2u);
  EXPECT_EQ(Bits(again->Points()[1].volts), Bits(v));

  // A reader of the ends alone skips the list: the key is one it does not
  // know, and what lies under it is never matched to an end.
  const DecodeResult ends = DecodeCalibration(with_points);
  EXPECT_FALSE(ends.err);
  EXPECT_TRUE(ends.has_min && ends.has_max);
  EXPECT_EQ(ends.min_voltage, 1);
  EXPECT_EQ(ends.max_voltage, 3);
}

TEST(CalibrationPoints, APointsListThatCannotServeLeavesTheEnds) {
  struct Case {
    const char* points;
    std::string warning;  // empty: none
    std::size_t kept;
  } cases[] = {
      {"null", "", 0},
      {"[]", "", 0},
      {"[{\"degrees\": 180, \"volts\": 2.1}]", "", 1},
      {"[{\"volts\": 2.1, \"degrees\": 180, \"note\": \"Kirchturm\"}]", "", 1},
      {"{\"degrees\": 180}", "points ist keine Liste", 0},
      {"[{\"degrees\": \"180\", \"volts\": 2.1}]", "kein {", 0},
      {"[{\"degrees\": 180}]", "kein {", 0},
      {"[{\"degrees\": 90, \"volts\": 0.9}]", "stetig steigen", 0},
      {"[{\"degrees\": 90, \"volts\": 1.5}, {\"degrees\": 90.1, \"volts\": 1.7}]", "selben Winkel", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    ScratchDir dir;
    dir.Write("calibration.json", std::string("{\"min_voltage\": 1, \"max_voltage\": 3, \"points\": ") +
                                      c.points + "}");
    ::testing::internal::CaptureStderr();
    auto cal = LoadCalibration(dir / "calibration.json");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cal->MinVoltage(), 1);
    EXPECT_EQ(cal->MaxVoltage(), 3);
    EXPECT_TRUE(cal->Valid());
    EXPECT_EQ(cal->Points().size(), c.kept);
    if (c.warning.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find("⚠️  Ungültige Kalibrierpunkte, verwende nur die Endpunkte: "),
                std::string::npos) << log;
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace kestrava::hardware
