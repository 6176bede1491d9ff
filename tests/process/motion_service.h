// The real service on the simulated rig, for the tests of motion through its
// endpoints: start, log, the pins' end levels from the trace file.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "platform/wiring.h"
#include "support/process.h"

namespace kestrava::testing {

// Runs the real service as a child process in a scratch directory, steers it over HTTP and judges
// it by its stderr log and by the pin trace it writes. Start must come first, because the request,
// log and wait helpers use the process it stores. The trace path it sets is the one the end checks
// read back. Fresh swaps in a new directory, so one test can start the service several times.
struct TraceEnd {
  std::map<int, bool> last_level;
  double max_angle = -1e9, min_angle = 1e9;
  int lines = 0;
};

// A missing or empty file gives lines == 0 and leaves the extremes at -1e9 and 1e9. Reading ends
// at the first row that does not parse.
inline TraceEnd ReadTrace(const std::filesystem::path& file) {
  TraceEnd t;
  std::ifstream in(file);
  double ms, angle;
  int pin, level;
  while (in >> ms >> pin >> level >> angle) {
    t.last_level[pin] = level != 0;
    t.max_angle = std::max(t.max_angle, angle);
    t.min_angle = std::min(t.min_angle, angle);
    ++t.lines;
  }
  return t;
}

// The search resumes one character on, so overlapping matches count: "aa" is found twice in "aaa".
inline int CountOf(const std::string& text, std::string_view needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class Motion : public ::testing::Test {
 protected:
  void Start(double angle, double speed = 24, std::map<std::string, std::string> env = {}) {
    PrepareServiceDir(*dir_);
    env["KESTRAVA_SIM_ANGLE"] = fmt::format("{}", angle);
    env["KESTRAVA_SIM_SPEED"] = fmt::format("{}", speed);
    env["KESTRAVA_SIM_TRACE"] = (*dir_ / "trace").string();
    service_ = StartService(*dir_, env);
    ASSERT_NE(service_.port, 0) << (service_.proc ? service_.proc->Stderr() : "");
  }
  HttpReply Get(std::string_view path) { return Curl(service_.port, path); }
  std::string Log() { return service_.proc->Stderr(); }
  bool WaitLog(std::string_view text, std::chrono::milliseconds t = 30s, int count = 1) {
    return service_.proc->WaitForStderr(text, t, count);
  }
  // Waits until the motor stands by the service's own record (MotorStands).
  bool WaitMotorStands(std::chrono::milliseconds t = 30s) {
    return WaitUntil([&] { return MotorStands(Log(), *dir_ / "trace"); }, t);
  }
  void ExpectStoppedWithPinsLow() {
    TraceEnd t = ReadTrace(*dir_ / "trace");
    // Without this an empty trace would pass, since operator[] yields false for a pin that has no
    // row.
    ASSERT_GT(t.lines, 0);
    for (int pin : {wiring::kIn1, wiring::kIn2, wiring::kEnable})
      EXPECT_FALSE(t.last_level[pin]) << "pin " << pin;
  }
  // The angle of the first arrival line.
  double ArrivalAngle() {
    std::smatch m;
    std::string log = Log();
    if (!std::regex_search(log, m, std::regex(R"(✅ Ziel erreicht bei (-?\d+\.\d)°\n)"))) return NAN;
    return std::stod(m[1]);
  }

  void Fresh() {
    service_.proc.reset();
    dir_ = std::make_unique<ScratchDir>();
  }

  // Declared before service_, so it is destroyed after it.
  std::unique_ptr<ScratchDir> dir_ = std::make_unique<ScratchDir>();
  Service service_;
};

}  // namespace kestrava::testing
