// What moves the motor: the closed-loop move to the target, manual runs,
// and STOP with the soft stop it starts.
#include "rotator/rotator.h"

#include <algorithm>
#include <cmath>

#include "hardware/motor.h"
#include "platform/log.h"
#include "rotator/controller.h"
#include "rotator/rules.h"

namespace kestrava::rotator {
namespace {

using hardware::Direction;
using Clock = std::chrono::steady_clock;

// One control step: a reading, a command, then this pause.
constexpr auto kControlPause = std::chrono::milliseconds(200);

}  // namespace

void Rotator::Stop() {
  log::Line("🛑 STOP gedrückt → Motor sanft abbremsen");
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = target_seq_;
  }
  // The soft stop starts before the reading: STOP never waits for the sensor.
  StopMotion();
  // The present angle becomes the target, but only a real one: a failed or
  // non-finite reading leaves the target as it was, and a target stored
  // since the STOP wins.
  const Reading reading = ReadSensor();
  if (!reading.err && std::isfinite(reading.degrees)) {
    std::lock_guard lock(mu_);
    if (target_seq_ == seq) target = reading.degrees;
  }
}

Outcome Rotator::Manual(Turn turn, bool hold) {
  const Reading reading = ReadSensor();
  if (reading.err) return {Fault::Failed, reading.err.Text()};
  const double angle = reading.degrees;
  // NaN passes both limit tests; nothing moves on such an angle.
  if (!std::isfinite(angle)) return {Fault::Failed, "Kalibrierung ungültig"};
  if (turn == Turn::None) return {};
  const bool left = turn == Turn::Left;
  const Direction dir = left ? Direction::Left : Direction::Right;
  if (left ? angle <= kLeftLimit : angle >= kRightLimit) {
    log::Line(left ? "🚫 Linksanschlag erreicht." : "🚫 Rechtsanschlag erreicht.");
    {
      std::lock_guard lock(mu_);
      hold_dir_ = Direction::Stop;
    }
    motor_.StopSoft();  // returns once the motor has stopped
  } else if (!(hold && ContinueHold(dir))) {
    log::Line(left ? "↩️ Manuell nach links" : "↪️ Manuell nach rechts");
    StartMotorRun(dir, hold);
  }
  return {};
}

Outcome Rotator::Move(Turn turn) {
  if (turn == Turn::None) return {Fault::BadInput, "Ungültige Richtung"};
  const Reading reading = ReadSensor();
  if (reading.err) return {Fault::Failed, reading.err.Text()};
  const double angle = reading.degrees;
  if (!std::isfinite(angle)) return {Fault::Failed, "Kalibrierung ungültig"};
  const bool left = turn == Turn::Left;
  const Direction dir = left ? Direction::Left : Direction::Right;
  if (left ? angle <= kLeftLimit : angle >= kRightLimit) {
    log::Line(left ? "🚫 Linksanschlag erreicht." : "🚫 Rechtsanschlag erreicht.");
    return {Fault::BadInput, "Endanschlag"};
  }
  log::Line(left ? "↩️ Manuell nach links" : "↪️ Manuell nach rechts");
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      pending_run_ = dir;
      pending_target_ = false;
      return {};
    }
  }
  StartMotorRun(dir, false);
  return {};
}

void Rotator::StartMoveTask() {
  tasks_.Spawn([this] { moveToTarget(); });
}

void Rotator::StartMotorRun(Direction direction, bool hold) {
  if (hold && !EnsureHoldWatch()) return;
  std::uint64_t token = 0;
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = stop_gen_;
    if (hold) {
      hold_dir_ = direction;
      hold_run_ = 0;
      token = ++hold_token_;
      hold_deadline_ = Clock::now() + kHoldLimit;
    } else {
      hold_dir_ = Direction::Stop;  // a plain motion has no dead-man
    }
  }
  if (hold) hold_cv_.notify_all();
  tasks_.Spawn([this, direction, hold, token, gen] {
    {
      // Under the lock, as in the move task: a STOP that came after this
      // request but before the run began finds the motor still stopped, so
      // the run must not begin at all; nor may it once the rotator closes.
      std::lock_guard lock(mu_);
      if (stop_gen_ != gen || closing_) return;
      motor_.Run(direction, 100);
    }
    KickLimitWatch();
    if (!hold) return;
    // The dead-man belongs to the run this request started (or found).
    const auto snap = motor_.Inspect();
    std::lock_guard lock(mu_);
    if (hold_token_ == token && snap.running) hold_run_ = snap.run;
  });
}

void Rotator::StopMotion() {
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = ++stop_gen_;
    stopping_ = true;
    pending_target_ = false;  // a target or motion from before this STOP is dropped
    pending_run_ = Direction::Stop;
    hold_dir_ = Direction::Stop;
  }
  SpawnStop([this, gen] {
    motor_.StopSoft();
    bool start;
    Direction run;
    {
      std::lock_guard lock(mu_);
      stop_done_ = std::max(stop_done_, gen);
      stop_cv_.notify_all();
      if (gen != stop_gen_) return;  // a newer stop has the last word
      if (closing_) return;          // nothing new starts once the rotator closes
      stopping_ = false;
      start = pending_target_;
      pending_target_ = false;
      run = pending_run_;
      pending_run_ = Direction::Stop;
    }
    if (run != Direction::Stop) {
      StartMotorRun(run, false);
    } else if (start) {
      StartMoveTask();
    }
  });
}

void Rotator::AwaitStopMotion() {
  std::unique_lock lock(mu_);
  const std::uint64_t gen = stop_gen_;
  stop_cv_.wait(lock, [&] { return stop_done_ >= gen || closing_; });
}

void Rotator::moveToTarget() {
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (motor_.IsRunning() || closing_) return;
    gen = stop_gen_;
    ++move_tasks_;
  }
  log::Line("🚀 Starte Bewegung zum Zielwinkel ...");
  std::uint64_t goal_seq = 0;  // the stored target this step pursues
  bool arrived = false;
  bool closed = false;  // the rotator closes: the task leaves the motor as it is
  for (;;) {
    const Reading reading = ReadSensor();
    double goal;
    bool stopped;
    {
      std::lock_guard lock(mu_);
      if (reading.err) curr_voltage = 0;
      goal = target;
      goal_seq = target_seq_;
      stopped = stop_gen_ != gen;
      closed = closing_;
    }
    if (closed) break;
    if (stopped) {
      // A STOP (or a guard) ended this move, whatever the reading says. Its
      // soft stop is under way; a second one beside it would only wait out
      // the handshake's timer.
      AwaitStopMotion();
      break;
    }
    if (reading.err) {
      log::Printf("Fehler beim Lesen des Winkels: {}", reading.err);
      motor_.StopSoft();
      break;
    }
    if (!std::isfinite(reading.degrees)) {
      if (ClaimGuardLine()) log::Line(kBadAngleLine);
      motor_.StopSoft();
      break;
    }
    const ControlStep step = ComputeControlStep(reading.degrees, goal);
    if (step.arrived) {
      log::Printf("✅ Ziel erreicht bei {:.1f}°", reading.degrees);
      motor_.StopSoft();
      arrived = true;
      break;
    }
    {
      // Under the lock, so that a STOP either comes before this command and
      // is seen here, or after it and stops the run it started.
      std::lock_guard lock(mu_);
      stopped = stop_gen_ != gen;
      closed = closing_;
      if (!stopped && !closed) motor_.Run(step.direction, step.speed);
    }
    if (closed) break;
    if (stopped) {
      AwaitStopMotion();
      break;
    }
    KickLimitWatch();
    if (SleepUnlessClosing(kControlPause)) {
      closed = true;
      break;
    }
  }
  bool again;
  {
    std::lock_guard lock(mu_);
    --move_tasks_;
    if (closed) return;
    // A target stored while the arrival's soft stop ran found the motor
    // still running and started no move of its own: this task hands over.
    again = arrived && target_seq_ != goal_seq && stop_gen_ == gen && !stopping_;
  }
  log::Line("🏁 Bewegung abgeschlossen.");
  if (again) StartMoveTask();
}

}  // namespace kestrava::rotator
