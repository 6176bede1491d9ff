// How well the PWM task holds its timing: runs it on the simulated GPIO at
// duties 0, 30, 50 and 100 for a few seconds each and prints, per duty, the
// mean period, the 50th/99th percentile and largest deviation from 8.000 ms,
// the mean high time against duty x 80 us, the task's wake-ups per second and
// its CPU time per second.
//
//   bench_pwm_timing [seconds per duty, default 3]
//
// Edges are timestamped inside the chip's Write, on the PWM thread itself.
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hardware/motor.h"
#include "platform/wiring.h"
#include "sim/rig.h"

namespace {

using namespace std::chrono_literals;
using kestrava::Error;
using kestrava::GpioChip;
using kestrava::hardware::Direction;
using kestrava::hardware::Motor;

std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Edge {
  std::int64_t ns;
  bool high;
};

// Timestamps every write of enable into a fixed buffer (no allocation on the
// PWM thread), then passes it on to the rig's chip.
class EdgeChip final : public GpioChip {
 public:
  static constexpr std::size_t kCapacity = 1 << 18;

  explicit EdgeChip(std::unique_ptr<GpioChip> inner)
      : inner_(std::move(inner)), edges_(new Edge[kCapacity]) {}

  Error SetOutput(std::uint8_t line, bool safe_high) override {
    return inner_->SetOutput(line, safe_high);
  }
  void Write(std::uint8_t line, bool high) override {
    if (line == kestrava::wiring::kEnable) {
      const std::int64_t t = NowNs();
      // Cached per thread: a syscall per edge would add to the task's cost.
      thread_local const long tid = syscall(SYS_gettid);
      if (tid != main_tid_ && pwm_tid_.load(std::memory_order_relaxed) == 0) pwm_tid_ = tid;
      const std::size_t i = count_.load(std::memory_order_relaxed);
      if (i < kCapacity) {
        edges_[i] = {t, high};
        count_.store(i + 1, std::memory_order_release);
      }
    }
    inner_->Write(line, high);
  }
  Error Release() override { return inner_->Release(); }
  void DriveSafeForExit() noexcept override { inner_->DriveSafeForExit(); }

  std::size_t Count() const { return count_.load(std::memory_order_acquire); }
  const Edge& At(std::size_t i) const { return edges_[i]; }
  long PwmTid() const { return pwm_tid_.load(); }

 private:
  std::unique_ptr<GpioChip> inner_;
  std::unique_ptr<Edge[]> edges_;
  std::atomic<std::size_t> count_{0};
  const long main_tid_ = syscall(SYS_gettid);
  std::atomic<long> pwm_tid_{0};
};

struct ThreadStats {
  double cpu_ns = 0;
  double switches = 0;  // voluntary and involuntary: each one is a wake-up
};

ThreadStats ReadStats(long tid) {
  ThreadStats s;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream sched(dir + "/schedstat");
  sched >> s.cpu_ns;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      s.switches += std::atof(line.c_str() + line.find(':') + 1);
    }
  }
  return s;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100 * v.size()));
  return v[i];
}

double Mean(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

void Measure(Motor& motor, EdgeChip& chip, int duty, double seconds) {
  motor.SetDuty(duty);
  std::this_thread::sleep_for(200ms);

  const long tid = chip.PwmTid();
  const std::size_t first = chip.Count();
  const ThreadStats before = ReadStats(tid);
  const std::int64_t start = NowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::int64_t end = NowNs();
  const ThreadStats after = ReadStats(tid);
  const std::size_t last = chip.Count();

  std::vector<double> periods_us, highs_us;
  std::int64_t last_rise = -1;
  bool level = false;
  for (std::size_t i = first; i < last; ++i) {
    const Edge& e = chip.At(i);
    if (e.high && !level) {
      if (last_rise >= 0) periods_us.push_back((e.ns - last_rise) / 1e3);
      last_rise = e.ns;
    } else if (!e.high && level && last_rise >= 0) {
      highs_us.push_back((e.ns - last_rise) / 1e3);
    }
    level = e.high;
  }
  std::vector<double> dev_us;
  for (double p : periods_us) dev_us.push_back(std::fabs(p - 8000));
  std::vector<double> high_err_us;
  for (double h : highs_us) high_err_us.push_back(std::fabs(h - duty * 80.0));

  const double secs = (end - start) / 1e9;
  std::printf(
      "duty %3d | periods %5zu  mean %8.3f ms | dev p50 %7.1f us  p99 %7.1f us  max %8.1f us "
      "| high mean %8.1f us (want %5d us, median error %6.1f us) | wake-ups %6.1f/s | cpu "
      "%6.3f %% of a core\n",
      duty, periods_us.size(), Mean(periods_us) / 1e3, Percentile(dev_us, 50),
      Percentile(dev_us, 99),
      dev_us.empty() ? NAN : *std::max_element(dev_us.begin(), dev_us.end()), Mean(highs_us),
      duty * 80, Percentile(high_err_us, 50), (after.switches - before.switches) / secs,
      (after.cpu_ns - before.cpu_ns) / secs / 1e9 * 100);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  static auto* rig = new kestrava::sim::Rig(kestrava::sim::RigConfig{});
  auto opened = rig->OpenGpio();
  if (opened.err) {
    std::fprintf(stderr, "%s\n", opened.err.Text().c_str());
    return 1;
  }
  auto owner = std::make_unique<EdgeChip>(std::move(opened.chip));
  EdgeChip& chip = *owner;
  std::unique_ptr<Motor> motor = kestrava::hardware::NewMotorOn({std::move(owner), {}});

  // The bench is the PWM's only commander here, as the control loop is in
  // the service.
  motor->Begin(Direction::Left);
  while (chip.PwmTid() == 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  const int policy = sched_getscheduler(static_cast<pid_t>(chip.PwmTid()));
  std::printf("PWM thread scheduling: %s\n", policy == SCHED_FIFO ? "SCHED_FIFO" : "normal");

  for (int duty : {0, 30, 50, 100}) Measure(*motor, chip, duty, seconds);
  motor->Close();
  return 0;
}
