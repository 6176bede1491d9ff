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
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    dir.Write("calibration.json", c.content);
    Loaded got = LoadCapturingLog(dir / "calibration.json");
    EXPECT_EQ(Bits(got.min), Bits(c.min));
    EXPECT_EQ(Bits(got.max), Bits(c.max));
    EXPECT_EQ(got.log, "");
  }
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
