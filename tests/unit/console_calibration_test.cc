// The console dialogue's decisions on scripted readings: which pairs it
// stores and which it refuses. The dialogue itself (prompts, waits, end of
// input) is tested on the real binary in tests/process/console_test.cc.
#include "app/console_calibration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <string_view>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "support/process.h"

namespace kestrava::app {
namespace {

// A converter whose conversions give the listed voltages in turn.
class Scripted : public I2CDevice {
 public:
  explicit Scripted(std::deque<double> volts) : volts_(std::move(volts)) {}
  Error Write(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() == 3 && !volts_.empty()) {
      raw_ = static_cast<std::int16_t>(std::lround(volts_.front() * 32767 / 4.096));
      volts_.pop_front();
    }
    return {};
  }
  Error Read(std::span<std::uint8_t> buf) override {
    buf[0] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(raw_) >> 8);
    buf[1] = static_cast<std::uint8_t>(raw_ & 0xFF);
    return {};
  }
  void Close() override {}

 private:
  std::deque<double> volts_;
  std::int16_t raw_ = 0;
};

// Runs the dialogue in `dir` with `input` on standard input (empty: at its
// end at once); gives its output.
std::string RunIn(const testing::ScratchDir& dir, hardware::ADS1115& ads,
                  std::string_view input = "") {
  dir.Write("input", input);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const int saved_stdin = dup(STDIN_FILENO);
  const int null = open("input", O_RDONLY);
  dup2(null, STDIN_FILENO);
  close(null);
  ::testing::internal::CaptureStdout();
  runCalibration(ads);
  std::string out = ::testing::internal::GetCapturedStdout();
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  std::filesystem::current_path(cwd);
  return out;
}

TEST(ConsoleCalibration, StoresOnlyEndPointsAtLeastATenthOfAVoltApart) {
  const char kOld[] = "{\"min_voltage\": 0.5, \"max_voltage\": 2.5}";
  const char kRefused[] =
      "❌ Kalibrierung nicht gespeichert: Minimum und Maximum liegen zu nah beieinander\n";
  struct Case {
    double min, max;
    bool stored;
  } cases[] = {
      {1.0, 3.0, true},    {3.0, 1.0, true},  // mounted the other way round: the angle falls as the
                                              // voltage rises
      {2.0, 2.0, false},   {2.0, 2.05, false}, {2.05, 2.0, false},
      {1.0, 1.1001, true},  // 0.1 V to the nearest count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.max);
    testing::ScratchDir dir;
    dir.Write("calibration.json", kOld);
    hardware::ADS1115 ads(std::make_unique<Scripted>(std::deque<double>{c.min, c.max}),
                          std::make_unique<hardware::Calibration>(0.5, 2.5));
    const std::string out = RunIn(dir, ads);
    if (c.stored) {
      EXPECT_NE(out.find("✅ Kalibrierung gespeichert: "), std::string::npos) << out;
      EXPECT_NE(dir.Read("calibration.json"), kOld);
      EXPECT_NEAR(ads.calibration().MinVoltage(), c.min, 1e-3);
      EXPECT_NEAR(ads.calibration().MaxVoltage(), c.max, 1e-3);
    } else {
      EXPECT_TRUE(out.ends_with(kRefused)) << out;
      EXPECT_EQ(out.find("✅"), std::string::npos) << out;
      EXPECT_EQ(dir.Read("calibration.json"), kOld);
      // Nor is the live record changed: the program goes on with the old pair.
      EXPECT_EQ(ads.calibration().MinVoltage(), 0.5);
      EXPECT_EQ(ads.calibration().MaxVoltage(), 2.5);
    }
  }
}

// After the ends, points until an empty line: each at the turn nearest the
// angle the ends give, refused with the reason when it does not fit, saved
// when it does.
TEST(ConsoleCalibration, PointsAfterTheEndsUntilAnEmptyLine) {
  testing::ScratchDir dir;
  // The ends, then the voltage at each point line (1 V at 0°, 3 V at 360°).
  hardware::ADS1115 ads(
      std::make_unique<Scripted>(std::deque<double>{1.0, 3.0, 1.53, 2.1, 1.54, 2.5}),
      hardware::DefaultCalibration());
  const std::string out = RunIn(dir, ads, "\n\n90\nNord\n-262\n100\n\n270\n");
  EXPECT_NE(out.find("✅ Punkt 90.0° gespeichert: 1.530 V\n"
                     "❌ Kein Winkel – bitte eine Zahl eingeben (leere Zeile: fertig)\n"
                     "✅ Punkt 98.0° gespeichert: 2.100 V\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("❌ Punkt nicht übernommen: "), std::string::npos) << out;
  EXPECT_EQ(out.find("270"), std::string::npos) << "read past the empty line: " << out;
  const auto points = ads.calibration().Points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(hardware::LoadCalibration((dir / "calibration.json").string())->Points().size(), 2u);
}

TEST(ConsoleCalibration, FailedWriteIsReported) {
  testing::ScratchDir dir;
  std::filesystem::create_directory(dir / "calibration.json");  // cannot be written as a file
  hardware::ADS1115 ads(std::make_unique<Scripted>(std::deque<double>{1.0, 3.0}),
                        hardware::DefaultCalibration());
  const std::string out = RunIn(dir, ads);
  EXPECT_NE(out.find("❌ Fehler beim Speichern der Kalibrierung: "), std::string::npos) << out;
  EXPECT_EQ(out.find("✅"), std::string::npos);
}

}  // namespace
}  // namespace kestrava::app
