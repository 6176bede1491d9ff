// Loading the calibration file: what decodes, what falls back to the default
// and how that is logged.
#include "hardware/calibration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "calibration_files.h"
#include "support/process.h"

namespace kestrava::hardware {
namespace {

struct DecodedCase {
  const char* content;
  double min, max;
};

TEST(LoadCalibrationTest, FilesThatDecode) {
  const DecodedCase cases[] = {
      {R"({"min_voltage": 1.25, "max_voltage": 2.75})", 1.25, 2.75},
      {"{\n  \"min_voltage\": 1,\n  \"max_voltage\": 3\n}", 1, 3},
      {R"({"MIN_VOLTAGE": 1, "Max_Voltage": 2})", 1, 2},
      {R"({"min": 9, "min_voltage": 1, "other": [1, {"a": "x"}], "max_voltage": 2, "x": null})", 1,
       2},
      {"{}", 0, 0},
      {" \t\r\n{}\n\n", 0, 0},
      {"null", 0, 0},
      {R"({"max_voltage": 2.5})", 0, 2.5},
      {R"({"min_voltage": null, "max_voltage": 2})", 0, 2},
      {R"({"min_voltage": 1, "MIN_VOLTAGE": null})", 1, 0},  // null leaves the field
      {R"({"min_voltage": 1, "min_voltage": 2, "Min_Voltage": 3})", 3, 0},
      {R"({"MIN_VOLTAGE": 3, "min_voltage": 1})", 1, 0},  // the last match wins, exact or not
      {R"({"min_voltage": -0.5, "max_voltage": -1e2})", -0.5, -100},
      {R"({"min_voltage": 123456789012345678901234567890})", 1.2345678901234568e29, 0},
      {R"({"min_voltage": 9007199254740993})", 9007199254740992.0, 0},
      // Halfway between 1 and the next double, and just above it: nearest,
      // ties to even.
      {R"({"min_voltage": 1.00000000000000011102230246251565404236316680908203125,
           "max_voltage": 1.00000000000000011102230246251565404236316680908203126})",
       1.0, 1.0000000000000002},
      {R"({"min_voltage": 1e-400})", 0, 0},  // too small reads as 0
      {R"({"min_voltage": 5e-324})", 5e-324, 0},
      {R"({"\ud800": 7, "x\udc00y": 8, "max_voltage": 2})", 0, 2},
      {"{\"\xff\": \"\xfe\", \"max_voltage\": 2}", 0, 2},
  };
  // What the decoder makes of them; whether the pair is a calibration is
  // the next test's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    DecodeResult got = DecodeCalibration(c.content);
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(Bits(got.min_voltage), Bits(c.min));
    EXPECT_EQ(Bits(got.max_voltage), Bits(c.max));
  }
}

// Only a file with both points finite, within the converter's range and at
// least 0.1 V apart is a calibration; anything else is reported with its
// reason and counts as none: the default, which steers no motion.
TEST(LoadCalibrationTest, OnlyAValidPairIsACalibration) {
  const std::string kInvalid = "⚠️  Ungültige Kalibrierung, verwende Default: ";
  struct Case {
    const char* content;
    bool valid;
    std::string warning;  // the start of the one line logged; empty: none
  } cases[] = {
      {R"({"min_voltage": 1, "max_voltage": 3})", true, ""},
      // A potentiometer wired the other way round: the higher voltage at 0°.
      {R"({"min_voltage": 3, "max_voltage": 1})", true, ""},
      {R"({"min_voltage": 0, "max_voltage": 4.096})", true, ""},
      {R"({"min_voltage": -0.0001, "max_voltage": 0.1})", true, ""},
      {R"({"min_voltage": NaN, "max_voltage": 3})", false, kDecodeWarning},
      {R"({"min_voltage": "NaN", "max_voltage": 3})", false, kDecodeWarning},
      {R"({"min_voltage": 1e400, "max_voltage": 3})", false, kDecodeWarning},
      {R"({"min_voltage": 1})", false, kInvalid + "max_voltage fehlt"},
      {R"({"max_voltage": 2.5})", false, kInvalid + "min_voltage fehlt"},
      {R"({"min_voltage": null, "max_voltage": 2})", false, kInvalid + "min_voltage fehlt"},
      {"{}", false, kInvalid + "min_voltage und max_voltage fehlen"},
      {"null", false, kInvalid + "min_voltage und max_voltage fehlen"},
      {R"({"min_voltage": 1, "max_voltage": 5})", false,
       kInvalid + "max_voltage = 5.000 V liegt außerhalb des Messbereichs"},
      {R"({"min_voltage": -4.2, "max_voltage": 1})", false,
       kInvalid + "min_voltage = -4.200 V liegt außerhalb des Messbereichs"},
      {R"({"min_voltage": 1e300, "max_voltage": 1})", false, kInvalid + "min_voltage = "},
      {R"({"min_voltage": 2, "max_voltage": 2})", false,
       kInvalid + "Minimum und Maximum liegen weniger als 0.1 V auseinander"},
      {R"({"min_voltage": 2, "max_voltage": 2.0999})", false,
       kInvalid + "Minimum und Maximum liegen weniger als 0.1 V auseinander"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    dir.Write("calibration.json", c.content);
    ::testing::internal::CaptureStderr();
    auto cal = LoadCalibration(dir / "calibration.json");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cal->Valid(), c.valid) << cal->Problem();
    if (c.warning.empty()) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    // The default: the angle still shows, but it is no measurement.
    EXPECT_EQ(cal->MinVoltage(), 0);
    EXPECT_EQ(cal->MaxVoltage(), 3.3);
    EXPECT_EQ(cal->Problem(), "nicht kalibriert");
  }
}

// Measuring both end points makes a record valid at once; one alone does
// not, since the other is still the default's guess.
TEST(LoadCalibrationTest, BothMeasuredPointsMakeTheDefaultValid) {
  auto cal = DefaultCalibration();
  EXPECT_EQ(cal->Problem(), "nicht kalibriert");
  cal->SetMaxVoltage(1.2);
  EXPECT_EQ(cal->Problem(), "Minimum nicht kalibriert");
  cal->SetMinVoltage(2.8);
  EXPECT_TRUE(cal->Valid()) << cal->Problem();
  // Both at one position: no calibration again.
  cal->SetMaxVoltage(2.75);
  EXPECT_NE(cal->Problem().find("weniger als 0.1 V"), std::string::npos) << cal->Problem();
}

TEST(LoadCalibrationTest, FilesThatDoNotDecodeGiveTheDefault) {
  const char* cases[] = {
      R"({"min_voltage": "1.0", "max_voltage": 2})",
      R"({"max_voltage": true})",
      R"({"min_voltage": [1]})",
      R"({"min_voltage": {}})",
      R"({"max_voltage": 2, "MIN_VOLTAGE": "x"})",
      R"({"min_voltage": 1e400})",
      R"({"max_voltage": -1e400})",
      "",
      " \n",
      R"({"min_voltage": 1} x)",
      "{} {}",
      "[1, 2]",
      "1.5",
      R"("text")",
      "true",
      R"({"min_voltage": 1 /* volts */})",
      R"({"min_voltage": 1,})",
      R"({"min_voltage": 1)",
      R"({'min_voltage': 1})",
      R"({"min_voltage": 01})",
      R"({"min_voltage": NaN})",
      "\xef\xbb\xbf{}",  // byte order mark
  };
  ScratchDir dir;
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    dir.Write("calibration.json", content);
    Loaded got = LoadCapturingLog(dir / "calibration.json");
    EXPECT_EQ(got.min, 0);
    EXPECT_EQ(got.max, 3.3);
    // One line: the warning and a description of what is wrong.
    auto at = got.log.find(kDecodeWarning);
    ASSERT_NE(at, std::string::npos) << got.log;
    EXPECT_GT(got.log.size(), at + kDecodeWarning.size() + 1) << got.log;
    EXPECT_EQ(got.log.find('\n'), got.log.size() - 1) << got.log;
  }
}

TEST(LoadCalibrationTest, DecodeErrorsAreDescribed) {
  EXPECT_EQ(DecodeCalibration("").err.Text(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeCalibration("{} x").err.Text(), "invalid character 'x' after top-level value");
  EXPECT_EQ(DecodeCalibration(R"({"Min_Voltage": "1"})").err.Text(),
            "Min_Voltage is a string, not a number");
  EXPECT_EQ(DecodeCalibration(R"({"max_voltage": 1e400})").err.Text(),
            "max_voltage is out of range: 1e400");
  EXPECT_EQ(DecodeCalibration("[]").err.Text(), "the file holds an array, not an object");
  // The syntax is judged before the content.
  EXPECT_EQ(DecodeCalibration(R"({"min_voltage": "1")").err.Text(), "unexpected end of JSON input");
}

TEST(LoadCalibrationTest, UnreadableFileGivesTheDefaultAndCreatesNothing) {
  ScratchDir dir;
  fs::create_directory(dir / "a_directory");
  for (const fs::path& path : {dir / "calibration.json", dir / "a_directory"}) {
    SCOPED_TRACE(path);
    Loaded got = LoadCapturingLog(path);
    EXPECT_EQ(got.min, 0);
    EXPECT_EQ(got.max, 3.3);
    EXPECT_NE(got.log.find(kNoFileWarning), std::string::npos) << got.log;
  }
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"a_directory"});
}

}  // namespace
}  // namespace kestrava::hardware
