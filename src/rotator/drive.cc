#include "rotator/drive.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"

namespace kestrava::rotator {
namespace {

using namespace std::chrono_literals;
using hardware::PwmExit;

constexpr int kRampUpStep = 5;
constexpr auto kRampUpDelay = 50ms;
// The soft stop waits at most this long for the PWM to take its request.
constexpr auto kHandshakeLimit = 1s;

}  // namespace

Drive::Drive(EventLoop& loop, hardware::Motor& motor, const SharedReading& reading,
             Listener& listener)
    : loop_(loop),
      motor_(motor),
      reading_(reading),
      listener_(listener),
      ramp_timer_(loop),
      handshake_timer_(loop),
      reverse_timer_(loop),
      brake_(loop, motor) {}

void Drive::Run(Direction d, int speed) {
  switch (phase_) {
    case Phase::Idle:
      if (reverse_delay_ > Clock::duration::zero() && last_dir_ != Direction::Stop &&
          d != last_dir_) {
        // A relay bridge is not switched the other way at once: all lines
        // stay low for the pause, then what is pursued then goes on.
        const Clock::duration wait = stopped_at_ + reverse_delay_ - loop_.Now();
        if (wait > Clock::duration::zero()) {
          if (!reverse_timer_.Pending()) {
            log::Printf("⏸️ Pause vor dem Richtungswechsel: {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
            reverse_timer_.After(wait, [this] {
              if (phase_ == Phase::Idle) listener_.ReverseDelayOver();
            });
          }
          return;
        }
      }
      // The brake comes off first; what is pursued goes on once it has.
      if (!brake_.ReadyToDrive()) return;
      Begin(d, speed);
      return;
    case Phase::Driving:
      if (d != dir_) {
        log::Line("↩️ Richtungswechsel erkannt → StopSoft()");
        SoftStop();
      } else {
        RampTo(speed);
      }
      return;
    case Phase::RampingDown:
    case Phase::Handshake:
      return;  // the soft stop goes on; what follows is decided once it ends
  }
}

void Drive::Begin(Direction d, int speed) {
  phase_ = Phase::Driving;
  dir_ = d;
  duty_ = 0;
  speed_.Begin(loop_.Now());
  duty_cap_ = 100;
  // The PWM starts from the last reading, standing.
  PublishPosition();
  motor_.Begin(d);
  listener_.RunBegins();
  RampTo(speed);
}

void Drive::SetDuty(int d) {
  speed_.DutyChanges(duty_, loop_.Now());
  duty_ = d;
  motor_.SetDuty(d);
}

void Drive::RampTo(int speed) {
  speed = std::min(speed, duty_cap_);
  if (ramping_) {
    if (speed == ramp_target_) return;
    ramp_target_ = speed;
    // Down to a speed the ramp has already passed: at once.
    if (speed > duty_) return;
    ramp_timer_.Cancel();
    ramping_ = false;
  } else if (speed == duty_) {
    return;
  }
  if (speed <= duty_) {
    SetDuty(speed);
    log::Printf("⚡️ Vollgas erreicht: {}%", speed);
    return;
  }
  // The first pass keeps the duty there is and pauses once before the
  // first increase.
  ramping_ = true;
  ramp_target_ = speed;
  ramp_next_ = duty_ + kRampUpStep;
  SetDuty(duty_);
  ramp_timer_.After(kRampUpDelay, [this] { RampUpStep(); });
}

void Drive::RampUpStep() {
  if (ramp_next_ < ramp_target_) {
    log::Printf("🧘 RampUp d= {}", ramp_next_);
    SetDuty(ramp_next_);
    ramp_next_ += kRampUpStep;
    ramp_timer_.After(kRampUpDelay, [this] { RampUpStep(); });
  } else {
    ramping_ = false;
    SetDuty(ramp_target_);
    log::Printf("⚡️ Vollgas erreicht: {}%", ramp_target_);
  }
  listener_.Changed();
}

void Drive::Cap(int duty) {
  duty_cap_ = duty;
  ramp_timer_.Cancel();
  ramping_ = false;
  SetDuty(duty);
}

void Drive::SoftStop() {
  if (phase_ == Phase::Idle || Stopping()) return;
  ramp_timer_.Cancel();
  ramping_ = false;
  phase_ = Phase::RampingDown;
  log::Line("🧘 Sanftes Stoppen gestartet...");
  ramp_next_ = duty_;
  RampDownStep();
}

void Drive::RampDownStep() {
  if (ramp_next_ > 0) {
    // The first pass keeps the duty there is, without a line.
    if (ramp_next_ != duty_) log::Printf("🧘 RampDown d= {}", ramp_next_);
    SetDuty(ramp_next_);
    ramp_next_ -= kRampDownStep;
    ramp_timer_.After(kRampDownDelay, [this] { RampDownStep(); });
    listener_.Changed();
    return;
  }
  SetDuty(0);
  if (motor_.PwmLive()) {
    phase_ = Phase::Handshake;
    motor_.RequestStop();
    handshake_timer_.After(kHandshakeLimit, [this] { HandshakeTimeout(); });
    listener_.Changed();
    return;
  }
  // The PWM has already ended (at the end limit): nobody to hand over to.
  Stand();
}

void Drive::OnPwmEnd(PwmExit exit) {
  switch (exit) {
    case PwmExit::Limit:
      if (phase_ == Phase::Driving || phase_ == Phase::RampingDown) {
        // Nothing drives any more: no ramp, no soft stop, no handshake; the
        // run ends here with all three lines low.
        ramp_timer_.Cancel();
        ramping_ = false;
        if (phase_ == Phase::Driving) listener_.EndedAtLimit();
        return Stand();
      }
      if (phase_ != Phase::Handshake) return;
      [[fallthrough]];
    case PwmExit::Stopped:
      if (phase_ != Phase::Handshake) return;
      handshake_timer_.Cancel();
      Stand();
      return;
    case PwmExit::Superseded:
      return;
  }
}

void Drive::HandshakeTimeout() {
  log::Line("⚠️ PWM-Loop reagiert nicht – Zwangsstopp");
  Stand();
}

void Drive::Stand() {
  motor_.Finish();
  last_dir_ = dir_;
  stopped_at_ = loop_.Now();
  phase_ = Phase::Idle;
  dir_ = Direction::Stop;
  duty_ = 0;
  ramping_ = false;
  speed_.End();
  PublishPosition();  // standing
  log::Line("✅ Motor gestoppt.");
  brake_.RunEnded();
  listener_.Standing();
}

Clock::duration Drive::SetReverseDelay(Clock::duration delay) {
  const Clock::duration old = reverse_delay_;
  reverse_delay_ = delay;
  return old;
}

void Drive::NoteReading(const Reading& r) {
  if (Running()) speed_.Note(r, duty_, dir_);
  PublishPosition();
}

void Drive::PublishPosition() {
  const Reading& last = reading_.Last();
  if (last.seq == 0 || last.err || !std::isfinite(last.degrees)) return;
  double rate = 0;
  if (phase_ != Phase::Idle) {
    rate = speed_.DegreesPerDutySecond() * duty_ * (dir_ == Direction::Right ? 1 : -1);
    // Before the speed is measured the guess only serves the soft stop:
    // a PWM that stopped at a guessed angle would end a slow run for nothing.
    if (!speed_.Measured()) rate = 0;
  }
  const auto ns = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  motor_.SetPosition(last.degrees, ns(last.sampled), rate);
}

void Drive::Close() {
  for (Timer* t : {&ramp_timer_, &handshake_timer_, &reverse_timer_}) t->Cancel();
  brake_.Shutdown();
}

void Drive::WireBrake(Brake::ReadAngle read) {
  brake_.Wire(std::move(read), [this] {
    if (phase_ == Phase::Idle) listener_.ReverseDelayOver();
  });
}

}  // namespace kestrava::rotator
