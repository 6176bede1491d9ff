// The software PWM on the H-bridge's enable line, one run at a time. The
// control loop commands it through one atomic word (run, duty, stop request);
// the cycle reads it at the start of every 8 ms period, keeps its own
// end-limit test on the angle predicted from the last published reading and
// ends on a stop request, an end limit or a newer run. It takes no lock: the loop never waits for it,
// and it never waits for the loop.
//
// A runner drives the cycle in time: on the board a real-time thread
// (ThreadPwm), in tests timers on simulated time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "hardware/direction.h"
#include "platform/gpio.h"

namespace kestrava::hardware {

// What the loop tells the PWM: the run it belongs to (0: none), the duty in
// percent and whether to stop. Packed into one word so that one load sees
// the three together.
struct PwmCommand {
  std::uint16_t run = 0;
  int duty = 0;  // 0…100
  bool stop = false;

  std::uint32_t Pack() const {
    return std::uint32_t{run} | std::uint32_t(duty & 0x7F) << 16 | std::uint32_t{stop} << 23;
  }
  static PwmCommand Unpack(std::uint32_t w) {
    return {static_cast<std::uint16_t>(w & 0xFFFF), static_cast<int>(w >> 16 & 0x7F),
            (w >> 23 & 1) != 0};
  }
};

// Where the mast was and how fast it turned: the angle of the last reading,
// when it was taken and the rate measured then. The end-limit test works on
// the angle this predicts, so a run is stopped at the limit however long the
// next reading takes.
struct PwmPosition {
  double angle = 0;         // degrees
  std::int64_t at_ns = 0;   // when the reading was taken, on the runner's clock
  double rate = 0;          // degrees per second, signed; 0: standing or unknown

  double At(std::int64_t now_ns) const {
    if (rate == 0 || now_ns <= at_ns) return angle;
    return angle + rate * static_cast<double>(now_ns - at_ns) * 1e-9;
  }
};

// Shared by the loop (writer) and the PWM (reader).
class PwmShared {
 public:
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::uint32_t> wake{0};  // bumped on every change an idle cycle must see

  // One writer (the loop). The three values go together: a reader sees all
  // three of one store.
  void StorePosition(const PwmPosition& p);
  // False when a store was under way at every try (the writer preempted in
  // the middle of one): the caller keeps what it read before. Never waits.
  bool LoadPosition(PwmPosition& out) const;

 private:
  // Odd while a store is under way.
  std::atomic<std::uint32_t> position_seq_{0};
  std::atomic<double> angle_{0};
  std::atomic<std::int64_t> at_ns_{0};
  std::atomic<double> rate_{0};
};

// How a run's PWM ended.
enum class PwmExit {
  Stopped,     // it took a stop request
  Limit,       // the angle passed the end limit ahead
  Superseded,  // its run is over (a stop that did not wait for it, the motor closing)
};

class PwmCycle {
 public:
  PwmCycle(GpioChip& chip, PwmShared& shared, std::uint16_t run, Direction direction,
           std::int64_t now_ns);

  // What the runner does next: come back at `at_ns`, wait for `wake` to
  // change, or end.
  struct Next {
    enum Kind { Wait, Idle, Exit } kind;
    std::int64_t at_ns = 0;
    PwmExit exit = PwmExit::Stopped;
  };
  // The work due at `now_ns`: the start of a period (command, limit, enable
  // high), or the end of its high part (enable low). Logs its exit.
  Next Step(std::int64_t now_ns);
  // After an idle wait: the next period starts now.
  void Resume(std::int64_t now_ns) { period_start_ = now_ns; }

  Direction direction() const { return direction_; }
  std::uint16_t run() const { return run_; }

 private:
  Next End(PwmExit exit);

  GpioChip& chip_;
  PwmShared& shared_;
  const std::uint16_t run_;
  const Direction direction_;
  std::int64_t period_start_;
  bool high_ = false;  // in the high part of a period
  PwmPosition position_;  // the last one read whole
};

// Drives one run's cycle at a time and reports its end.
class PwmRunner {
 public:
  using Ended = std::function<void(std::uint16_t run, PwmExit exit)>;
  virtual ~PwmRunner() = default;
  // Starts driving `cycle`; `ended` is called once, from the runner, when it
  // exits. The previous cycle has ended or been joined.
  virtual void Start(std::unique_ptr<PwmCycle> cycle, Ended ended) = 0;
  // An idle cycle looks at the command again (shared.wake was bumped).
  virtual void Wake() = 0;
  // Waits until the cycle last started has exited. Not from the runner.
  virtual void Join() = 0;
};

// The board's runner: a thread per run, real-time where the process may,
// with absolute deadlines on the monotonic clock.
class ThreadPwm final : public PwmRunner {
 public:
  explicit ThreadPwm(PwmShared& shared) : shared_(shared) {}
  ~ThreadPwm() override { Join(); }
  void Start(std::unique_ptr<PwmCycle> cycle, Ended ended) override;
  void Wake() override;
  void Join() override;

 private:
  PwmShared& shared_;
  std::thread thread_;
};

}  // namespace kestrava::hardware
