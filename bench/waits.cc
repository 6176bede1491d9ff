// How long the sensor's and the motor's waits take, which the unit tests
// check only from below (a loaded machine makes any wait longer): per case
// the median and the longest of several runs, beside what the code intends.
//
//   bench_waits [runs, default 5]
//
// The motor runs on the simulated rig; its log lines are discarded.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "hardware/ads1115.h"
#include "hardware/motor.h"
#include "sim/rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrava::Error;
using kestrava::hardware::ADS1115;
using kestrava::hardware::Calibration;
using kestrava::hardware::Direction;
using kestrava::hardware::Motor;

// Answers as a converter at mid-scale, or fails its first write the way a
// device that stops acknowledging does.
class BenchI2C : public kestrava::I2CDevice {
 public:
  explicit BenchI2C(bool fail) : fail_(fail) {}
  Error Write(std::span<const std::uint8_t>) override {
    return fail_ ? Error::FromErrno("write /dev/i2c-1", EREMOTEIO) : Error();
  }
  Error Read(std::span<std::uint8_t> buffer) override {
    std::fill(buffer.begin(), buffer.end(), 0x40);
    return {};
  }
  void Close() override {}

 private:
  bool fail_;
};

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void WaitFor(const std::function<bool()>& done) {
  const auto limit = Clock::now() + 30s;
  while (!done() && Clock::now() < limit) std::this_thread::sleep_for(100us);
}

// A motor on a rig of its own; the motor goes first, joining its tasks,
// and the rig after it.
struct SimMotor {
  std::unique_ptr<kestrava::sim::Rig> rig =
      std::make_unique<kestrava::sim::Rig>(kestrava::sim::RigConfig{});
  std::unique_ptr<Motor> motor = kestrava::hardware::NewMotorOn(rig->OpenGpio());
  Motor* operator->() const { return motor.get(); }
};

struct Case {
  const char* what;
  const char* intended;
  // Prepares, then returns the milliseconds of the part measured.
  std::function<double()> run;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);

  const Case cases[] = {
      {"sensor: a reading", "at least 10 ms",
       [] {
         ADS1115 ads(std::make_unique<BenchI2C>(false), std::make_unique<Calibration>(0, 3.3));
         const auto t = Clock::now();
         ads.ReadVoltage();
         return MsSince(t);
       }},
      {"sensor: config write fails", "no wait",
       [] {
         ADS1115 ads(std::make_unique<BenchI2C>(true), std::make_unique<Calibration>(0, 3.3));
         const auto t = Clock::now();
         ads.ReadVoltage();
         return MsSince(t);
       }},
      {"motor: soft stop, stopped", "no wait",
       [] {
         SimMotor m;
         const auto t = Clock::now();
         m->StopSoft();
         return MsSince(t);
       }},
      {"motor: ramp 0 -> 100", "20 passes of 50 ms: 1000 ms",
       [] {
         SimMotor m;
         const auto t = Clock::now();
         m->Run(Direction::Left, 100);
         WaitFor([&] { return m->GetPWM() == 100; });
         const double ms = MsSince(t);
         m->RampDown(100, 0ns);
         m->StopSoft();
         return ms;
       }},
      {"motor: soft stop from 100", "20 passes of 80 ms: 1600 ms",
       [] {
         SimMotor m;
         m->Run(Direction::Left, 100);
         WaitFor([&] { return m->GetPWM() == 100; });
         const auto t = Clock::now();
         m->StopSoft();
         return MsSince(t);
       }},
      {"motor: idle task, angle beyond the limit", "ends at once",
       [] {
         SimMotor m;
         m->Run(Direction::Left, 0);
         std::this_thread::sleep_for(20ms);
         const auto t = Clock::now();
         m->SetCurrAngle(-95);
         WaitFor([&] { return !m->Inspect().driving; });
         const double ms = MsSince(t);
         m->StopSoft();
         return ms;
       }},
  };

  fmt::print("Waits of the sensor and the motor, {} runs each\n\n", runs);
  fmt::print("{:<42} {:>10} {:>10}  {}\n", "case", "median ms", "max ms", "intended");
  for (const Case& c : cases) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) ms.push_back(c.run());
    std::sort(ms.begin(), ms.end());
    fmt::print("{:<42} {:>10.2f} {:>10.2f}  {}\n", c.what, ms[ms.size() / 2], ms.back(),
               c.intended);
  }
  return 0;
}
