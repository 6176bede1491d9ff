// The real `kestrava` with its Linux device code (i2c-dev, libgpiod) on a
// fake board: a preloaded library answers as the kernel's I2C and GPIO
// character devices, with the simulated mast behind them. The board has the
// header's controller as gpiochip4, so the bridge turns the mast only when the
// program has found its chip by label.
#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/wiring.h"
#include "support/process.h"

namespace kestrava::testing {
namespace {

struct PinChange {
  double ms;
  int pin;
  bool level;
  double angle;
};

std::vector<PinChange> ReadTrace(const std::filesystem::path& file) {
  std::vector<PinChange> t;
  std::ifstream in(file);
  PinChange c;
  int level;
  while (in >> c.ms >> c.pin >> level >> c.angle) {
    c.level = level != 0;
    t.push_back(c);
  }
  return t;
}

// A program linked without a dynamic loader cannot preload anything.
bool LinkedDynamically(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char ident[EI_NIDENT] = {};
  if (!in.read(reinterpret_cast<char*>(ident), sizeof ident)) return false;
  auto has_interpreter = [&in](auto ehdr, auto phdr) {
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(&ehdr), sizeof ehdr)) return false;
    for (int i = 0; i < ehdr.e_phnum; ++i) {
      in.seekg(static_cast<std::streamoff>(ehdr.e_phoff + i * ehdr.e_phentsize));
      if (!in.read(reinterpret_cast<char*>(&phdr), sizeof phdr)) return false;
      if (phdr.p_type == PT_INTERP) return true;
    }
    return false;
  };
  if (ident[EI_CLASS] == ELFCLASS64) return has_interpreter(Elf64_Ehdr{}, Elf64_Phdr{});
  return has_interpreter(Elf32_Ehdr{}, Elf32_Phdr{});
}

#ifdef KESTRAVA_FAKE_BOARD
constexpr const char* kFakeBoard = KESTRAVA_FAKE_BOARD;
#else
constexpr const char* kFakeBoard = nullptr;
#endif

class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kFakeBoard) GTEST_SKIP() << "no fake board library in this build";
    if (!LinkedDynamically(RealBinary())) GTEST_SKIP() << "kestrava is linked statically";
  }

  // The real program on the board with the mast at `angle`; returns once the
  // service answers.
  void Start(double angle) {
    PrepareServiceDir(dir_);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = FreePort();
      ProcessOptions o;
      o.args = {"-addr", "127.0.0.1:" + std::to_string(port)};
      o.cwd = dir_.path();
      o.preload = kFakeBoard;
      o.env["KESTRAVA_FAKE_ANGLE"] = fmt::format("{}", angle);
      o.env["KESTRAVA_FAKE_SPEED"] = "24";
      o.env["KESTRAVA_FAKE_TRACE"] = (dir_ / "trace").string();
      proc_ = Process::Start(RealBinary(), o);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline && proc_->Running()) {
        if (Curl(port, "/version").status == 200) {
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      // Otherwise the port may have been taken meanwhile: another one.
    }
    ASSERT_NE(port_, 0) << proc_->Stderr();
  }

  HttpReply Get(std::string_view path) { return Curl(port_, path); }
  std::string Log() { return proc_->Stderr(); }
  bool WaitLog(std::string_view text) { return proc_->WaitForStderr(text, 60s); }
  std::vector<PinChange> Trace() { return ReadTrace(dir_ / "trace"); }

  double Angle() {
    const HttpReply r = Get("/angle");
    std::smatch m;
    if (r.status != 200 || !std::regex_search(r.body, m, std::regex(R"("angle":(-?[0-9.e+-]+))")))
      return NAN;
    return std::stod(m[1]);
  }

  // The level each bridge line was left at, by the trace.
  void ExpectPinsLow() {
    std::map<int, bool> last;
    for (const auto& c : Trace()) last[c.pin] = c.level;
    ASSERT_FALSE(last.empty()) << "no pin was ever driven";
    for (int pin : {wiring::kIn1, wiring::kIn2, wiring::kEnable})
      EXPECT_FALSE(last[pin]) << "pin " << pin << "\n" << Log();
  }

  ScratchDir dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

TEST_F(Board, ReadsTheMastThroughTheConverter) {
  // The calibration (1 V, 3 V) maps the potentiometer back to the mast's
  // angle; one count of the converter is about 0.0225°.
  for (double angle : {-30.0, 180.0, 430.0}) {
    SCOPED_TRACE(angle);
    proc_.reset();
    port_ = 0;
    ASSERT_NO_FATAL_FAILURE(Start(angle));
    EXPECT_TRUE(WaitLog(fmt::format("📡 Aktueller Winkel: {:.1f}°\n", angle))) << Log();
    EXPECT_NEAR(Angle(), angle, 0.05);
  }
}

TEST_F(Board, ManualMoveDrivesTheBridgeWithAnEightMillisecondPwm) {
  ASSERT_NO_FATAL_FAILURE(Start(180));
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  // From here on the duty is 100: the trace's times from now to the stop
  // frame the full-speed periods.
  ASSERT_FALSE(Trace().empty()) << "the bridge lines never changed";
  const double full_from = Trace().back().ms;
  auto rises_since = [&](double from) {
    int n = 0;
    for (const auto& c : Trace()) n += c.pin == 22 && c.level && c.ms > from;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (rises_since(full_from) < 60 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const double full_to = Trace().back().ms;
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.")) << Log();

  const std::vector<PinChange> trace = Trace();
  ASSERT_FALSE(trace.empty());
  // Right: in1 low, in2 high while the enable line switches.
  bool in1 = false, in2 = false;
  int enable_with_wrong_direction = 0;
  for (const auto& c : trace) {
    if (c.pin == 17) in1 = c.level;
    if (c.pin == 27) in2 = c.level;
    if (c.pin == 22 && c.level && (in1 || !in2)) ++enable_with_wrong_direction;
  }
  EXPECT_EQ(enable_with_wrong_direction, 0);

  // High time of each whole period inside the full-speed frame: from a rise
  // to its fall, counted once the next rise closes the period.
  std::vector<double> highs;
  double rise = NAN, high = NAN;
  for (const auto& c : trace) {
    if (c.pin != 22 || c.ms < full_from || c.ms > full_to) continue;
    if (c.level) {
      if (!std::isnan(high)) highs.push_back(high);
      rise = c.ms;
      high = NAN;
    } else if (!std::isnan(rise)) {
      high = c.ms - rise;
      rise = NAN;
    }
  }
  ASSERT_GE(highs.size(), 50u) << "periods at full speed";
  double sum = 0;
  for (double h : highs) sum += h;
  const double mean_high = sum / static_cast<double>(highs.size());
  EXPECT_GE(mean_high, 7.0);
  EXPECT_LE(mean_high, 9.0);
  RecordProperty("mean_high_ms", fmt::format("{:.3f}", mean_high));

  // The mast followed the motor, and the converter follows the mast.
  const double end_angle = trace.back().angle;
  EXPECT_GT(end_angle, 181);
  EXPECT_NEAR(Angle(), end_angle, 0.1);

  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->Wait(60s), 0) << Log();
  ExpectPinsLow();
}

TEST_F(Board, FatalSignalDuringAMoveLeavesThePinsLow) {
  // qemu-user takes the signal for the program it runs and dies its own way.
  if (std::getenv("KESTRAVA_TEST_EMULATOR")) GTEST_SKIP() << "native only";
  ASSERT_NO_FATAL_FAILURE(Start(180));
  ASSERT_EQ(Get("/manual?dir=left").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  proc_->Signal(SIGSEGV);
  EXPECT_EQ(proc_->Wait(60s), 128 + SIGSEGV) << Log();
  ExpectPinsLow();
}

TEST_F(Board, TerminationDuringAMoveLeavesThePinsLow) {
  ASSERT_NO_FATAL_FAILURE(Start(180));
  ASSERT_EQ(Get("/manual?dir=left").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->Wait(60s), 0) << Log();
  EXPECT_NE(Log().find("✅ Motor gestoppt."), std::string::npos) << Log();
  ExpectPinsLow();
  ASSERT_FALSE(Trace().empty());
  EXPECT_LT(Trace().back().angle, 179);
}

}  // namespace
}  // namespace kestrava::testing
