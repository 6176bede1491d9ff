// The rotator's DC motor behind the H-bridge: two direction inputs and an
// enable input that carries a software PWM signal of 8 ms period (the lines
// and the period are in platform/wiring.h).
//
// A "run" lasts from the Run that starts a PWM task on a stopped motor until
// the soft stop that ends it. Ramps and soft stops belong to the run under
// way when they begin: once that run is over they leave the motor alone, so a
// late soft stop cannot stop a newer run and a late ramp cannot raise the duty
// of a stopped motor. At most one PWM task drives `enable` at any time.
//
// The motor owns the tasks it starts (PWM, ramps, soft stops of a reversal)
// and joins them: Close returns only once every one has ended, and the
// destructor closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "hardware/direction.h"
#include "platform/gpio.h"
#include "platform/task_group.h"

namespace kestrava::hardware {

class Motor {
 public:
  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;
  ~Motor();  // closes

  // Left or Right: sets the bridge inputs, starts the PWM task on a stopped
  // motor and ramps the duty towards `speed` in a task of its own. A
  // different direction while running starts a soft stop instead (the caller
  // asks again once the motor has stopped). Stop on a stopped motor drives
  // both inputs low. Returns quickly.
  void Run(Direction direction, int speed);
  // Steps the duty of the run under way; they do nothing on a stopped motor.
  void RampUp(int target, int step, std::chrono::nanoseconds delay);
  void RampDown(int step, std::chrono::nanoseconds delay);
  // Ramps down, ends the PWM task (waiting at most 1 s for it to take the
  // request) and leaves all three pins low. Returns at once if stopped.
  void StopSoft();
  // Ends the motor for good: from its start no run starts any more; every
  // run still under way is stopped softly, every task the motor started is
  // joined, then all three lines are written low and the GPIO access is
  // released. A second call waits for the first and then does nothing.
  // Not to be called from the motor's own tasks.
  void Close();
  // For a process about to die by a fatal signal: all three lines low at
  // once, no write after. Async-signal-safe.
  void DriveLowForExit() noexcept;

  bool IsRunning() const;
  Direction GetDirection() const;
  int GetPWM() const;

  // The last published angle, tested by the PWM task against the end limits
  // (wiring::kLeftLimit and kRightLimit). Setting it wakes an idle PWM task to test the new value.
  void SetCurrAngle(double degrees);
  double CurrAngle() const;

  // The state as the service's watches see it: the run a dead-man motion or a
  // guard belongs to, and whether a PWM task drives (a run that ended at an
  // end limit is still running, but nothing drives it).
  struct Snapshot {
    bool running;
    int duty;
    Direction direction;
    std::uint32_t run;  // the newest run's number; 0 before the first
    bool driving;       // a PWM task drives `enable` now
  };
  Snapshot Inspect() const;  // taken as one consistent view

 private:
  friend std::unique_ptr<Motor> NewMotorOn(GpioOpenResult opened);
  struct Channels;

  explicit Motor(std::unique_ptr<GpioChip> chip);

  void pwmLoop(std::uint32_t run, Direction direction, std::shared_ptr<Channels> channels);
  // The ramps and the soft stop of one run; they leave any other run alone.
  void RampUpRun(std::uint32_t run, int target, int step, std::chrono::nanoseconds delay);
  void RampDownRun(std::uint32_t run, int step, std::chrono::nanoseconds delay);
  // `run` 0: the run under way, whichever it is.
  void StopRun(std::uint32_t run);

  void SetDutyLocked(int duty);
  void WakePwm();
  void AcquirePwm();
  void ReleasePwm(std::uint32_t run);
  void WaitPwmEnded(std::uint32_t run);

  const std::unique_ptr<GpioChip> chip_;

  mutable std::mutex mu_;
  // Written only under mu_; atomic so that the PWM task and IsRunning/GetPWM
  // can read them without it.
  std::atomic<int> duty_{0};
  std::atomic<std::uint32_t> live_run_{0};  // the run under way; 0 when stopped
  Direction direction_ = Direction::Stop;   // guarded by mu_
  std::uint32_t last_run_ = 0;              // guarded by mu_: the newest run
  bool stop_begun_ = false;             // guarded by mu_: a soft stop of the newest run has begun
  bool closed_ = false;                 // guarded by mu_: Close has begun; Run does nothing
  std::mutex close_mu_;                 // held by Close for its whole body
  bool released_ = false;               // guarded by close_mu_: Close has ended
  std::shared_ptr<Channels> channels_;  // guarded by mu_: the newest run's handshake

  std::atomic<double> curr_angle_{0};
  // Bumped on every change an idle PWM task must look at (duty, run, angle,
  // stop request); the idle task sleeps until it moves.
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<int> pwm_tasks_{0};
  std::atomic<std::uint32_t> ended_run_{0};  // the newest run whose PWM task has ended

  // The PWM, ramp and soft-stop tasks. Last, so that it goes first: its
  // tasks use everything above.
  TaskGroup tasks_;
};

// Opens the GPIO through the binary's rig; on failure logs the fatal line and
// ends the process with status 1.
std::unique_ptr<Motor> NewMotor();
// The same on an already opened chip.
std::unique_ptr<Motor> NewMotorOn(GpioOpenResult opened);

}  // namespace kestrava::hardware
