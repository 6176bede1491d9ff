// The simulated GPIO lines of the bridge: who may drive them, their levels
// across runs, and the trace file of their changes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/rig.h"
#include "support/sim_rig.h"

namespace kestrava::sim {
namespace {

using namespace std::chrono_literals;

TEST(SimGpio, LinesBelongToTheChipThatRequestedThem) {
  Rig rig(Config());
  auto first = rig.OpenGpio().chip;
  ASSERT_TRUE(first);
  first->Write(kEnable, true);  // not an output yet: ignored
  EXPECT_FALSE(rig.Level(kEnable));
  ASSERT_FALSE(first->SetOutput(kEnable));
  first->Write(kEnable, true);
  EXPECT_TRUE(rig.Level(kEnable));

  auto second = rig.OpenGpio().chip;
  EXPECT_EQ(second->SetOutput(kEnable).Text(),
            "request line 22 on gpiochip0: Device or resource busy");
  EXPECT_EQ(second->SetOutput(54).Text(), "request line 54 on gpiochip0: Invalid argument");
  second->Write(kEnable, false);
  EXPECT_TRUE(rig.Level(kEnable));

  EXPECT_FALSE(first->Release());
  EXPECT_FALSE(rig.GpioReleased());  // the second chip is still open
  EXPECT_FALSE(first->Release());
  first->Write(kEnable, false);  // after release: ignored, the level stays
  EXPECT_TRUE(rig.Level(kEnable));
  EXPECT_FALSE(second->Release());
  EXPECT_TRUE(rig.GpioReleased());
}

TEST(SimGpio, RefuseFailsTheOpenLikeAMissingPermission) {
  RigConfig config = Config();
  config.gpio_refuse = true;
  Rig rig(config);
  auto opened = rig.OpenGpio();
  EXPECT_EQ(opened.chip, nullptr);
  EXPECT_EQ(opened.err.Text(), "gpiochip0: Permission denied");
}

TEST(SimGpio, BusyLinesAreHeldByAnotherProcess) {
  RigConfig config = Config();
  config.gpio_busy = {27, 22};
  Rig rig(config);
  auto gpio = rig.OpenGpio().chip;
  ASSERT_TRUE(gpio);
  EXPECT_FALSE(gpio->SetOutput(kIn1));
  EXPECT_EQ(gpio->SetOutput(kIn2).Text(), "request line 27 on gpiochip0: Device or resource busy");
  EXPECT_EQ(gpio->SetOutput(kEnable).Text(),
            "request line 22 on gpiochip0: Device or resource busy");
  // Releasing this chip does not free them: they are not its own.
  EXPECT_FALSE(gpio->Release());
  EXPECT_FALSE(rig.OpenGpio().chip->SetOutput(kIn2).Text().empty());
}

// A trace file of its own per test, removed at the end.
struct TraceFileFixture {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("kestrava_sim_trace_" + std::to_string(::getpid()) + "_" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TraceFileFixture() { std::filesystem::remove(path); }
  ~TraceFileFixture() { std::filesystem::remove(path); }
  std::vector<std::string> Lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST(SimGpio, DriveSafeForExitLowersTheDrivenLinesIntoTheTraceAndRefusesLaterWrites) {
  TraceFileFixture trace;
  RigConfig config = Config(180, 60);
  config.trace_path = trace.path.string();
  Rig rig(config);
  auto gpio = Bridge(rig);
  gpio->Write(kIn2, true);
  gpio->Write(kEnable, true);
  std::this_thread::sleep_for(20ms);
  gpio->DriveSafeForExit();
  gpio->Write(kEnable, true);  // refused from now on
  for (std::uint8_t pin : {kIn1, kIn2, kEnable}) EXPECT_FALSE(rig.Level(pin)) << +pin;
  const auto lines = trace.Lines();
  ASSERT_EQ(lines.size(), 4u);
  // Only the two high lines change, each with one line in the usual format;
  // the mast stopped where they went low (how far it got depends on how
  // long the sleep took, at least 20 ms at 60 °/s).
  const std::regex low(R"(\d+\.\d{3} (27|22) 0 (\d+\.\d{2}))");
  std::smatch m2, m3;
  ASSERT_TRUE(std::regex_match(lines[2], m2, low)) << lines[2];
  ASSERT_TRUE(std::regex_match(lines[3], m3, low)) << lines[3];
  EXPECT_NE(m2[1], m3[1]);
  EXPECT_GT(std::stod(m2[2]), 180.9);
  EXPECT_EQ(m2[2], m3[2]);
  const double stopped = rig.Angle();
  EXPECT_NEAR(stopped, std::stod(m2[2]), 0.01);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.Angle(), stopped);
}

TEST(SimGpio, LinesStartWithTheLevelsTheTraceFileEndsWith) {
  // The board keeps a released line's level after its program has ended.
  TraceFileFixture trace;
  RigConfig config = Config();
  config.trace_path = trace.path.string();
  {
    Rig first(config);
    auto gpio = Bridge(first);
    gpio->Write(kIn2, true);
    gpio->Write(kEnable, true);
    gpio->Write(kIn1, true);
    gpio->Write(kIn1, false);
    (void)gpio->Release();
  }
  { std::ofstream(trace.path, std::ios::app) << "not a trace line\n"; }
  Rig second(config);
  EXPECT_FALSE(second.Level(kIn1));
  EXPECT_TRUE(second.Level(kIn2));
  EXPECT_TRUE(second.Level(kEnable));
  // Requesting a line as an output drives it low, as on the board.
  auto gpio = second.OpenGpio().chip;
  ASSERT_FALSE(gpio->SetOutput(kIn2));
  EXPECT_FALSE(second.Level(kIn2));
  EXPECT_TRUE(second.Level(kEnable));
  const auto lines = trace.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(lines.back().find(' '), 6), " 27 0 ") << lines.back();
}

TEST(SimTrace, OneLinePerLevelChange) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kestrava_sim_trace_" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(path);
  {
    std::ofstream(path) << "earlier run\n";  // appended to, not replaced
  }
  RigConfig config = Config(180, 60);
  config.trace_path = path.string();
  {
    Rig rig(config);
    rig.RecordPins(true);
    auto gpio = Bridge(rig);  // requested low: already low, so no line
    gpio->Write(kIn2, true);
    gpio->Write(kIn2, true);  // no change: no line
    gpio->Write(kEnable, true);
    std::this_thread::sleep_for(20ms);
    gpio->Write(kEnable, false);
    gpio->Write(kEnable, false);
    gpio->Write(kIn2, false);

    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "earlier run");
    const std::regex format(R"((\d+\.\d{3}) (\d+) ([01]) (-?\d+\.\d{2}))");
    const auto events = rig.PinEvents();
    ASSERT_EQ(events.size(), 4u);
    const std::array<std::pair<int, int>, 4> expected{{{27, 1}, {22, 1}, {22, 0}, {27, 0}}};
    double last_ms = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_TRUE(std::getline(in, line)) << "line " << i;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, format)) << line;
      EXPECT_EQ(std::stoi(m[2]), expected[i].first);
      EXPECT_EQ(std::stoi(m[3]), expected[i].second);
      const double ms = std::stod(m[1]);
      EXPECT_GE(ms, last_ms);
      last_ms = ms;
      char want[96];
      std::snprintf(want, sizeof want, "%.3f %d %d %.2f", events[i].ms, events[i].pin,
                    events[i].level ? 1 : 0, events[i].angle);
      EXPECT_EQ(line, want);
    }
    EXPECT_FALSE(std::getline(in, line)) << line;
    // The mast turned right for about 20 ms at 60°/s.
    EXPECT_GT(events[2].angle, 181.1);
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kestrava::sim
