// The rotator's DC motor behind the H-bridge: two direction inputs and an
// enable input that carries a software PWM signal of 8 ms period (the lines
// and the period are in platform/wiring.h).
//
// The motor is the bridge and nothing more: the control loop decides when a
// run begins, which duty it has and when it stops (ramps and soft stops are
// steps of the loop). A "run" lasts from Begin to Finish; during it the PWM
// (pwm.h) switches `enable` at the duty the loop last set, and ends on the
// loop's stop request, at the end limit ahead, or when the run is over. Its
// end comes back to the loop through a doorbell.
//
// Begin, SetDuty, RequestStop and Finish are the loop's; Close and
// DriveLowForExit may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "hardware/direction.h"
#include "hardware/pwm.h"
#include "platform/event_loop.h"
#include "platform/gpio.h"

namespace kestrava::hardware {

class Motor {
 public:
  using RunnerFactory = std::function<std::unique_ptr<PwmRunner>(PwmShared&)>;

  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;
  ~Motor();  // Close

  // The loop that hears of the PWM's end: `on_end` runs there with how the
  // run's PWM ended (never for a run already finished). Once, before Begin.
  void Attach(EventLoop& loop, std::function<void(PwmExit)> on_end);

  // Starts a run towards Left or Right: in1 and in2 as the direction asks
  // (in1 first), then the PWM at duty 0. Nothing after Close.
  void Begin(Direction direction);
  // The duty of the run under way, 0…100, from the PWM's next period on.
  void SetDuty(int duty);
  // Asks the run's PWM to stop; it writes `enable` low and its end comes
  // back as PwmExit::Stopped.
  void RequestStop();
  // Ends the run: a PWM still cycling is told its run is over, and in1, in2
  // and enable are written low, in this order.
  void Finish();

  // The last reading: its angle, when it was taken (the runner's clock, in
  // nanoseconds) and the rate the mast turned at then, in degrees per
  // second. The PWM tests the angle this predicts against the end limits.
  void SetPosition(double degrees, std::int64_t at_ns, double rate);
  // Whether the run's PWM is still cycling (it has not ended by itself or on
  // request).
  bool PwmLive() const { return pwm_live_.load(std::memory_order_acquire); }

  // Ends the motor for good, from any thread but the loop's: no run begins
  // any more, a PWM still cycling ends and is joined, then all three lines
  // are written low and the GPIO access is released. Later calls do
  // nothing.
  void Close();
  // For a process about to die by a fatal signal: all three lines low at
  // once, no write after. Async-signal-safe.
  void DriveLowForExit() noexcept;

 private:
  friend std::unique_ptr<Motor> NewMotorOn(GpioOpenResult opened, RunnerFactory runner);

  Motor(std::unique_ptr<GpioChip> chip, const RunnerFactory& runner);
  void WriteLow();

  const std::unique_ptr<GpioChip> chip_;
  PwmShared shared_;
  // Guards the run's start and end against Close, which may come from the
  // signal watcher's thread; the PWM never takes it.
  std::mutex mu_;
  bool closed_ = false;
  std::uint16_t run_ = 0;  // the run under way, 0 when none
  std::uint16_t last_run_ = 0;
  std::atomic<bool> pwm_live_{false};
  // How the PWM of which run ended: run << 8 | exit + 1, written by the PWM.
  std::atomic<std::uint32_t> ended_{0};
  std::function<void(PwmExit)> on_end_;
  std::unique_ptr<EventLoop::Doorbell> bell_;
  // Last: its thread uses everything above.
  std::unique_ptr<PwmRunner> runner_;
};

// Opens the GPIO through the binary's rig; on failure logs the fatal line and
// ends the process with status 1. The PWM runs on a thread of its own.
std::unique_ptr<Motor> NewMotor();
// The same on an already opened chip, with the PWM driven by `runner`
// (empty: a thread of its own).
std::unique_ptr<Motor> NewMotorOn(GpioOpenResult opened, Motor::RunnerFactory runner = {});

}  // namespace kestrava::hardware
