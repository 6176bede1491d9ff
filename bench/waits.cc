// How long the sensor's and the control loop's waits take in real time (the
// unit tests run the loop on simulated time): per case the median and the
// longest of several runs, beside what the code intends.
//
//   bench_waits [runs, default 5]
//
// The motor runs on the simulated rig; its log lines are discarded.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "hardware/ads1115.h"
#include "hardware/motor.h"
#include "platform/event_loop.h"
#include "platform/wiring.h"
#include "rotator/rotator.h"
#include "sim/rig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrava::Error;
using kestrava::hardware::ADS1115;
using kestrava::hardware::Calibration;
using kestrava::hardware::Direction;
using kestrava::hardware::Motor;
using kestrava::rotator::ManualKind;
using kestrava::rotator::Phase;
using kestrava::rotator::Rotator;
using kestrava::rotator::Turn;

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

// The core on a control loop of its own over a rig of its own, in real time.
// Gone in reverse: the core, the loop, the motor (lines low), the rig.
struct SimCore {
  std::unique_ptr<kestrava::sim::Rig> rig =
      std::make_unique<kestrava::sim::Rig>(kestrava::sim::RigConfig{});
  std::unique_ptr<Motor> motor = kestrava::hardware::NewMotorOn(rig->OpenGpio());
  ADS1115 ads{rig->OpenI2C(kestrava::wiring::kI2CBus, kestrava::wiring::kAdcAddress).dev,
              std::make_unique<Calibration>(1, 3)};
  kestrava::ThreadLoop loop;
  std::unique_ptr<Rotator> core = std::make_unique<Rotator>(loop, *motor, ads, "bench");

  ~SimCore() {
    core->Close();
    loop.Stop();
    core.reset();
    motor->Close();
  }
  kestrava::rotator::Snapshot Snap() const { return core->Published(); }
  void Standing() {
    WaitFor([&] { return Snap().phase == Phase::Idle; });
  }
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
      {"core: status (one conversion on the loop)", "about 10 ms",
       [] {
         SimCore c;
         std::atomic<bool> done{false};
         const auto t = Clock::now();
         c.core->Status([&](kestrava::rotator::AngleStatus) { done = true; });
         WaitFor([&] { return done.load(); });
         return MsSince(t);
       }},
      {"core: STOP, motor standing", "no wait but its reading: about 10 ms",
       [] {
         SimCore c;
         std::atomic<bool> done{false};
         const auto t = Clock::now();
         c.core->Stop([&](kestrava::rotator::Outcome) { done = true; });
         WaitFor([&] { return done.load(); });
         return MsSince(t);
       }},
      {"core: ramp 0 -> 100", "a reading, 20 passes of 50 ms: 1010 ms",
       [] {
         SimCore c;
         const auto t = Clock::now();
         c.core->Manual(Turn::Left, ManualKind::Page, [](kestrava::rotator::Outcome) {});
         WaitFor([&] { return c.Snap().duty == 100; });
         const double ms = MsSince(t);
         c.core->Stop([](kestrava::rotator::Outcome) {});
         c.Standing();
         return ms;
       }},
      {"core: soft stop from 100", "20 passes of 80 ms and a handshake: 1600 ms",
       [] {
         SimCore c;
         c.core->Manual(Turn::Left, ManualKind::Page, [](kestrava::rotator::Outcome) {});
         WaitFor([&] { return c.Snap().duty == 100; });
         const auto t = Clock::now();
         c.core->Stop([](kestrava::rotator::Outcome) {});
         WaitFor([&] { return c.Snap().phase == Phase::Idle; });
         return MsSince(t);
       }},
      {"motor: idle PWM, angle beyond the limit", "ends at once",
       [] {
         auto rig = std::make_unique<kestrava::sim::Rig>(kestrava::sim::RigConfig{});
         std::unique_ptr<Motor> m = kestrava::hardware::NewMotorOn(rig->OpenGpio());
         m->Begin(Direction::Left);
         std::this_thread::sleep_for(20ms);
         const auto t = Clock::now();
         m->SetPosition(-95, 0, 0);
         WaitFor([&] { return !m->PwmLive(); });
         const double ms = MsSince(t);
         m->Close();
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
