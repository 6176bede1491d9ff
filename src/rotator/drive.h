// The drive: the only owner of the motor. It runs the motor's phases (a run
// ramping up, the soft stop's ramp down, the stop handshake with the PWM),
// the pause before a reversal, and measures the mast's speed over a run.
// What the motor is to do next is not its decision: it tells its Listener
// when a run begins and when the motor stands, and the loop decides.
//
// Transitions of the motor (Phase); every change of phase is made by
// Begin (Idle → Driving) and Stand (→ Idle), or in SoftStop and
// RampDownStep, all in drive.cc:
//
// clang-format off
//   from          event                          to            what happens
//   Idle          Run(dir, speed)                Driving       bridge inputs, PWM at duty 0, ramp up
//   Idle          Run against the last run's     Idle          all lines low for the reverse delay,
//                 direction within the delay                   then Listener::ReverseDelayOver
//   Idle          Run, the brake applied         Idle          the brake is released (brake.h),
//                                                              then Listener::ReverseDelayOver
//   Driving       Run(same dir, speed)           Driving       one ramp towards the latest speed
//   Driving       Run(other dir)                 RampingDown   "Richtungswechsel" line, soft stop
//   Driving       SoftStop                       RampingDown   soft stop line, ramp down 5 per 80 ms
//   Driving       PWM ended at the limit         Idle          Listener::EndedAtLimit, lines low,
//                                                              "Motor gestoppt"
//   RampingDown   PWM ended at the limit         Idle          lines low, "Motor gestoppt"
//   RampingDown   ramp at 0, PWM cycling         Handshake     stop request, 1 s timer
//   RampingDown   ramp at 0, PWM gone            Idle          lines low, "Motor gestoppt"
//   Handshake     PWM took the request           Idle          lines low, "Motor gestoppt"
//   Handshake     1 s without an answer          Idle          "Zwangsstopp", lines low, "Motor gestoppt"
//   RampingDown,  Run, SoftStop                  (same)        nothing: the soft stop goes on
//   Handshake
// clang-format on
//
// Every arrival at Idle ends in Stand, which tells Listener::Standing and
// lets the brake be applied once the mast stands.
#pragma once

#include "hardware/direction.h"
#include "hardware/motor.h"
#include "hardware/pwm.h"
#include "platform/event_loop.h"
#include "rotator/brake.h"
#include "rotator/reading.h"
#include "rotator/rotator.h"
#include "rotator/speed.h"

namespace kestrava::rotator {

using hardware::Direction;

// The soft stop's ramp: this much less duty after every pause.
inline constexpr int kRampDownStep = 5;
inline constexpr auto kRampDownDelay = std::chrono::milliseconds(80);

// The soft stop's ramp from `duty`: its duty's integral over time, percent
// times seconds (the pull the motor still gives while it ramps down).
constexpr double SoftStopWork(int duty) {
  double work = 0;
  for (int d = duty; d > 0; d -= kRampDownStep) work += d;
  return work * std::chrono::duration<double>(kRampDownDelay).count();
}

class Drive {
 public:
  // What the drive tells the loop, on the loop's thread.
  struct Listener {
    // A run begins (Idle → Driving).
    virtual void RunBegins() = 0;
    // The PWM ended the run by itself at the end limit ahead, while
    // driving; the motor stands right after.
    virtual void EndedAtLimit() = 0;
    // The motor stands (→ Idle): what the loop pursues may take it.
    virtual void Standing() = 0;
    // The pause before a reversal is over while the motor stands.
    virtual void ReverseDelayOver() = 0;
    // A ramp step or the handshake changed what is published.
    virtual void Changed() = 0;

   protected:
    ~Listener() = default;
  };

  Drive(EventLoop& loop, hardware::Motor& motor, const SharedReading& reading, Listener& listener);

  // Drive towards `dir` at `speed` (see the transitions above).
  void Run(Direction dir, int speed);
  void SoftStop();
  // The limit watch: from now on this run drives at most at `duty`, at once.
  void Cap(int duty);
  void OnPwmEnd(hardware::PwmExit exit);
  // The pause with all lines low before driving against the direction of
  // the run that ended last (relay bridges need it); returns the old one.
  Clock::duration SetReverseDelay(Clock::duration delay);
  void Close();
  // The brake reads the angle so to learn when the mast stands.
  void WireBrake(Brake::ReadAngle read);
  void SetBrakeTimes(std::chrono::milliseconds release, std::chrono::milliseconds engage) {
    brake_.SetTimes(release, engage);
  }
  // STOP or the end of the process: the brake is applied once the motor
  // stands, without waiting for the mast to settle.
  void ApplyBrakeWhenStanding() { brake_.ApplyWhenStanding(); }

  Phase phase() const { return phase_; }
  // Of the run; Stop when Idle.
  Direction direction() const { return dir_; }
  int duty() const { return duty_; }
  bool Running() const { return phase_ != Phase::Idle; }
  bool Stopping() const { return phase_ == Phase::RampingDown || phase_ == Phase::Handshake; }
  const SpeedMeter& speed() const { return speed_; }

  // Every good reading: the speed measurement, and the PWM's end-limit test.
  void NoteReading(const Reading& r);
  // The readings kept are on an old scale.
  void ForgetMotion() { speed_.Forget(); }

 private:
  void Begin(Direction dir, int speed);
  void SetDuty(int d);
  void RampTo(int speed);
  void RampUpStep();
  void RampDownStep();
  void HandshakeTimeout();
  // Lines low, "Motor gestoppt", Idle; then the listener.
  void Stand();
  // Hands the PWM the last reading and the rate to predict from.
  void PublishPosition();

  EventLoop& loop_;
  hardware::Motor& motor_;
  const SharedReading& reading_;
  Listener& listener_;
  Phase phase_ = Phase::Idle;
  Direction dir_ = Direction::Stop;
  int duty_ = 0;
  bool ramping_ = false;
  int ramp_target_ = 0;
  int ramp_next_ = 0;   // the ramp's next duty
  int duty_cap_ = 100;  // a move near an end runs at most at this duty
  Timer ramp_timer_;
  Timer handshake_timer_;
  Clock::duration reverse_delay_{};
  Direction last_dir_ = Direction::Stop;  // of the run that ended last
  Clock::time_point stopped_at_{};
  Timer reverse_timer_;
  SpeedMeter speed_;
  Brake brake_;
};

}  // namespace kestrava::rotator
