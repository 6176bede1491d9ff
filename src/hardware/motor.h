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
// The mast's brake, when it has one, hangs on a line of its own beside the
// bridge: it is requested applied, the loop releases it before a run and
// applies it after, and every exit path (Close, DriveSafeForExit) leaves it
// applied once the bridge is low. No run begins while it is applied.
//
// Begin, SetDuty, RequestStop, Finish and SetBrakeReleased are the loop's;
// Close and DriveSafeForExit may come from any thread.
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

  // The brake on `line`, released while the line is at `release_high`:
  // requested applied. Once, before the first run; the line's error when it
  // cannot be had.
  Error AttachBrake(std::uint8_t line, bool release_high);
  bool HasBrake() const { return brake_line_ >= 0; }
  // Releases or applies the brake (nothing without one, nothing after
  // Close, and never applied under a run: the run must have finished).
  void SetBrakeReleased(bool released);
  // True without a brake.
  bool BrakeReleased() const;

  // Starts a run towards Left or Right: in1 and in2 as the direction asks
  // (in1 first), then the PWM at duty 0. Nothing after Close, and nothing
  // while the brake is applied (a line says so).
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
  // are written low, the brake is applied and the GPIO access is released.
  // Later calls do nothing.
  void Close();
  // For a process about to die by a fatal signal: all three lines low and
  // the brake applied at once, no write after. Async-signal-safe.
  void DriveSafeForExit() noexcept;

 private:
  friend std::unique_ptr<Motor> NewMotorOn(GpioOpenResult opened, RunnerFactory runner);

  Motor(std::unique_ptr<GpioChip> chip, const RunnerFactory& runner);
  void WriteLow();

  const std::unique_ptr<GpioChip> chip_;
  PwmShared shared_;
  // Guards the run's start and end against Close, which may come from the
  // signal watcher's thread; the PWM never takes it.
  mutable std::mutex mu_;
  bool closed_ = false;
  int brake_line_ = -1;  // none
  bool brake_release_high_ = true;
  bool brake_released_ = false;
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
