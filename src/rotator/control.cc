// The loop's control of the motor: runs, ramps and soft stops (the phase),
// the move to a target, manual motions, STOP, and the watches that end a run
// nobody else ends (end limit, bad angle, stalled rotor, dead-man).
#include <cmath>

#include "platform/log.h"
#include "rotator/controller.h"
#include "rotator/core.h"
#include "rotator/rules.h"

namespace kestrava::rotator {
namespace {

using namespace std::chrono_literals;
using hardware::PwmExit;

constexpr int kRampUpStep = 5;
constexpr auto kRampUpDelay = 50ms;
constexpr int kRampDownStep = 5;
constexpr auto kRampDownDelay = 80ms;
// The soft stop waits at most this long for the PWM to take its request.
constexpr auto kHandshakeLimit = 1s;
// One control step: a reading, a command, then this pause.
constexpr auto kControlPause = 200ms;
// While a run is under way the angle is read at least this often.
constexpr auto kWatchInterval = 200ms;
// The rotor counts as blocked when, driven at a duty of 30 or more, it turns
// less than 1° in 5 s.
constexpr int kStallDuty = 30;
constexpr double kStallAngle = 1;
constexpr auto kStallTime = 5s;
// The rotor turns the wrong way when, driven at a duty of 30 or more, its
// angle moves more than 3° against the commanded direction within 2 s.
constexpr double kWrongWayAngle = 3;
constexpr auto kWrongWayTime = 2s;

const char kStallLine[] = "❌ Rotor blockiert – Motor gestoppt";
const char kWrongWayLine[] = "❌ Rotor dreht falsch herum – Kalibrierung oder Verdrahtung prüfen";
const char kLimitLine[] = "🏁 Endanschlag erreicht.";

const char* ManualLine(Direction d) {
  return d == Direction::Left ? "↩️ Manuell nach links" : "↪️ Manuell nach rechts";
}

}  // namespace

// --- Commands.

Outcome Rotator::Core::MayPursue(double degrees, bool absolute) const {
  if (!ads.calibration().Valid()) return kNoCalibration;
  if (latch_dir == Direction::Stop) return {};
  // The way to the target from the last angle the loop read; without one
  // the way is unknown, and the guard holds.
  const bool known = last.seq != 0 && !last.err && std::isfinite(last.degrees);
  if (known) {
    const rotator::ControlStep step = absolute ? ComputeAbsoluteStep(last.degrees, degrees)
                                               : ComputeControlStep(last.degrees, degrees);
    if (step.arrived || step.direction != latch_dir) return {};
  }
  return {Fault::Refused, latch_line, kGuardLatched};
}

void Rotator::Core::StoreTarget(double degrees, bool absolute, const std::string& line) {
  target = degrees;
  target_since_stop = true;
  fault.clear();
  said.Line(line);
  // A manual motion under way goes on; the target waits for the next move.
  if (goal == Goal::Manual && Running()) return;
  goal = absolute ? Goal::Absolute : Goal::Target;
  // A move under way takes the new target at its next step; a move that
  // ends, or a soft stop under way, hands over once the motor stands.
  if (move || phase != Phase::Idle) return;
  StartMove();
}

void Rotator::Core::StopCommand() {
  said.Line("🛑 STOP gedrückt → Motor sanft abbremsen");
  EndTrack();
  target_since_stop = false;
  fault.clear();
  ClearLatch();
  goal = Goal::None;
  hold = false;
  hold_timer.Cancel();
  EndMove();
  SoftStop();
}

void Rotator::Core::GuardStop(const std::string& line, bool latch) {
  log::Line(line);
  fault = line;
  EndTrack();
  if (latch) {
    latch_dir = dir;
    latch_line = line;
  }
  goal = Goal::None;
  hold = false;
  hold_timer.Cancel();
  EndMove();
  SoftStop();
}

void Rotator::Core::ClearLatch() {
  latch_dir = Direction::Stop;
  latch_line.clear();
}

void Rotator::Core::ReadingFailed(const Reading& r) {
  // Nothing pursued, nothing driven by the loop: the caller gets the error.
  if (!move && goal == Goal::None && phase != Phase::Driving) return;
  curr_voltage = 0;
  const std::string line = "Fehler beim Lesen des Winkels: " + r.err.Text();
  log::Line(line);
  fault = line;
  EndTrack();
  goal = Goal::None;
  hold = false;
  hold_timer.Cancel();
  EndMove();
  SoftStop();
}

Hindrance Rotator::Core::Hindrances() const {
  return {ads.calibration().Problem(), latch_line, fault};
}

void Rotator::Core::NoteCalibration() {
  const std::string problem = ads.calibration().Problem();
  if (calibrated == problem.empty()) return;
  // A valid calibration at start goes without a line.
  const bool first = !calibrated.has_value();
  calibrated = problem.empty();
  if (*calibrated) {
    if (first) return;
    log::Line("✅ Kalibrierung gültig – automatische Bewegungen freigegeben");
  } else {
    log::Printf(
        "⚠️  Keine gültige Kalibrierung ({}) – Ziele gesperrt, bitte beide Anschläge "
        "kalibrieren",
        problem);
  }
}

void Rotator::Core::ManualCommand(Turn turn, ManualKind kind, int duty, Done<Outcome> done) {
  // Without a calibration the angle is a guess: only the dead-man motion,
  // which ends when the operator lets go, may turn the mast.
  if (turn != Turn::None && kind != ManualKind::Hold && !ads.calibration().Valid()) {
    return done(kNoCalibration);
  }
  Read([this, turn, kind, duty, done](const Reading& r) {
    if (r.err) return done({Fault::Failed, r.err.Text(), kReadingFailed});
    // NaN passes both limit tests; nothing moves on such an angle.
    if (!std::isfinite(r.degrees)) return done(kCalibrationBroken);
    if (turn == Turn::None) {
      if (kind == ManualKind::Protocol) return done(kBadDirection);
      return done({});
    }
    const Direction d = turn == Turn::Left ? Direction::Left : Direction::Right;
    if (d == Direction::Left ? r.degrees <= kLeftLimit : r.degrees >= kRightLimit) {
      log::Line(d == Direction::Left ? "🚫 Linksanschlag erreicht." : "🚫 Rechtsanschlag erreicht.");
      if (kind == ManualKind::Protocol) return done(kEndStop);
      // The motion ends here; the reply comes once the motor stands.
      if (goal == Goal::Manual || move) goal = Goal::None;
      hold = false;
      hold_timer.Cancel();
      EndMove();
      SoftStop();
      if (!Running()) return done({});
      on_idle.push_back([done] { done({}); });
      Publish();
      return;
    }
    if (kind == ManualKind::Hold && goal == Goal::Manual && hold && manual_dir == d) {
      // The same dead-man request again in time: the motion goes on as it is.
      hold_timer.After(kHoldLimit, [this] { OnHoldExpired(); });
      return done({});
    }
    said.Line(ManualLine(d));
    EndTrack();
    // The operator has taken over: a latched guard lets go.
    fault.clear();
    ClearLatch();
    // A move under way ends as STOP would end it, without taking the angle
    // as its target.
    if (move) {
      move_ending = true;
      control_timer.Cancel();
    }
    goal = Goal::Manual;
    manual_dir = d;
    manual_duty = duty;
    hold = kind == ManualKind::Hold;
    if (hold) {
      hold_timer.After(kHoldLimit, [this] { OnHoldExpired(); });
    } else {
      hold_timer.Cancel();
    }
    Drive(d, duty);
    // Without a reversal's soft stop the move is over now.
    if (move_ending && !Stopping()) {
      log::Line("🏁 Bewegung abgeschlossen.");
      move = false;
      move_ending = false;
    }
    Publish();
    done({});
  });
}

void Rotator::Core::OnHoldExpired() {
  if (goal != Goal::Manual || !hold) return;
  // No repeat in time: the caller is gone, the motion ends.
  goal = Goal::None;
  hold = false;
  SoftStop();
  Publish();
}

void Rotator::Core::ExitStop(std::function<void()> stopped) {
  goal = Goal::None;
  hold = false;
  hold_timer.Cancel();
  EndMove();
  SoftStop();
  if (Running()) {
    on_idle.push_back(std::move(stopped));
  } else {
    stopped();
  }
}

void Rotator::Core::Shutdown() {
  closed = true;
  for (Timer* t : {&conversion_timer, &ramp_timer, &handshake_timer, &control_timer, &hold_timer,
                   &watch_timer, &track_timer}) {
    t->Cancel();
  }
  power_timers.clear();
  said.Flush();
  readers.clear();
  on_idle.clear();
}

// --- The motor's phases.

void Rotator::Core::Drive(Direction d, int speed) {
  switch (phase) {
    case Phase::Idle:
      motor.Begin(d);
      phase = Phase::Driving;
      dir = d;
      duty = 0;
      guard_logged = false;
      ran_since_alt = true;
      StartWatch();
      RampTo(speed);
      return;
    case Phase::Driving:
      if (d != dir) {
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

void Rotator::Core::RampTo(int speed) {
  if (ramping) {
    if (speed == ramp_target) return;
    ramp_target = speed;
    // Down to a speed the ramp has already passed: at once.
    if (speed > duty) return;
    ramp_timer.Cancel();
    ramping = false;
  } else if (speed == duty) {
    return;
  }
  if (speed <= duty) {
    duty = speed;
    motor.SetDuty(duty);
    log::Printf("⚡️ Vollgas erreicht: {}%", speed);
    return;
  }
  // The first pass keeps the duty there is and pauses once before the
  // first increase.
  ramping = true;
  ramp_target = speed;
  ramp_d = duty + kRampUpStep;
  motor.SetDuty(duty);
  ramp_timer.After(kRampUpDelay, [this] { RampUpStep(); });
}

void Rotator::Core::RampUpStep() {
  if (ramp_d < ramp_target) {
    log::Printf("🧘 RampUp d= {}", ramp_d);
    duty = ramp_d;
    motor.SetDuty(duty);
    ramp_d += kRampUpStep;
    ramp_timer.After(kRampUpDelay, [this] { RampUpStep(); });
  } else {
    ramping = false;
    duty = ramp_target;
    motor.SetDuty(duty);
    log::Printf("⚡️ Vollgas erreicht: {}%", ramp_target);
  }
  Publish();
}

void Rotator::Core::SoftStop() {
  if (phase == Phase::Idle || Stopping()) return;
  ramp_timer.Cancel();
  ramping = false;
  phase = Phase::RampingDown;
  log::Line("🧘 Sanftes Stoppen gestartet...");
  ramp_d = duty;
  RampDownStep();
}

void Rotator::Core::RampDownStep() {
  if (ramp_d > 0) {
    // The first pass keeps the duty there is, without a line.
    if (ramp_d != duty) log::Printf("🧘 RampDown d= {}", ramp_d);
    duty = ramp_d;
    motor.SetDuty(duty);
    ramp_d -= kRampDownStep;
    ramp_timer.After(kRampDownDelay, [this] { RampDownStep(); });
    Publish();
    return;
  }
  duty = 0;
  motor.SetDuty(0);
  if (motor.PwmLive()) {
    phase = Phase::Handshake;
    motor.RequestStop();
    handshake_timer.After(kHandshakeLimit, [this] { HandshakeTimeout(); });
    Publish();
    return;
  }
  // The PWM has already ended (at the end limit): nobody to hand over to.
  motor.Finish();
  Stopped();
}

void Rotator::Core::OnPwmEnd(PwmExit exit) {
  switch (exit) {
    case PwmExit::Limit:
      if (phase == Phase::Driving || phase == Phase::RampingDown) return EndedAtLimit();
      if (phase != Phase::Handshake) return;
      [[fallthrough]];
    case PwmExit::Stopped:
      if (phase != Phase::Handshake) return;
      handshake_timer.Cancel();
      motor.Finish();
      Stopped();
      return;
    case PwmExit::Superseded:
      return;
  }
}

void Rotator::Core::EndedAtLimit() {
  // Nothing drives any more: no ramp, no soft stop, no handshake; the run
  // ends here with all three lines low.
  ramp_timer.Cancel();
  ramping = false;
  if (phase == Phase::Driving) {
    // What drove it there ends with it: a manual motion is over, and a move
    // does not start the same run again.
    fault = kLimitLine;
    if (goal == Goal::Manual) goal = Goal::None;
    hold = false;
    hold_timer.Cancel();
    if (move) {
      goal = Goal::None;
      move_ending = true;
      control_timer.Cancel();
    }
  }
  motor.Finish();
  Stopped();
}

void Rotator::Core::HandshakeTimeout() {
  log::Line("⚠️ PWM-Loop reagiert nicht – Zwangsstopp");
  motor.Finish();
  Stopped();
}

void Rotator::Core::Stopped() {
  phase = Phase::Idle;
  dir = Direction::Stop;
  duty = 0;
  ramping = false;
  stall_window = false;
  watch_timer.Cancel();
  log::Line("✅ Motor gestoppt.");
  EndMoveIfStanding();
  std::vector<std::function<void()>> waiting;
  waiting.swap(on_idle);
  for (auto& w : waiting) w();
  // What the loop pursues takes the free motor.
  switch (goal) {
    case Goal::Target:
    case Goal::Absolute:
      if (!move) {
        StartMove();
      } else {
        ControlStep();
      }
      break;
    case Goal::Manual:
      Drive(manual_dir, manual_duty);
      break;
    case Goal::None:
      break;
  }
  Publish();
}

// --- The move to the target.

void Rotator::Core::StartMove() {
  move = true;
  move_ending = false;
  said.Line("🚀 Starte Bewegung zum Zielwinkel ...");
  // No pause before the first reading.
  ControlStep();
}

void Rotator::Core::ScheduleControl(Clock::duration delay) {
  control_timer.After(delay, [this] { ControlStep(); });
}

void Rotator::Core::ControlStep() {
  if (!move || move_ending || control_reading) return;
  // During a soft stop nothing is commanded; the move goes on once the
  // motor stands.
  if (Stopping()) return;
  control_reading = true;
  Read([this](const Reading& r) { OnControlReading(r); });
}

void Rotator::Core::OnControlReading(const Reading& r) {
  control_reading = false;
  // A failed reading has ended the move already (ReadingFailed).
  if (!move || move_ending || r.err) return;
  if (!std::isfinite(r.degrees)) {
    if (!guard_logged) {
      guard_logged = true;
      log::Line(kBadAngleLine);
      fault = kBadAngleLine;
    }
    goal = Goal::None;
    EndMove();
    return;
  }
  const rotator::ControlStep step = goal == Goal::Absolute ? ComputeAbsoluteStep(r.degrees, target)
                                                           : ComputeControlStep(r.degrees, target);
  if (step.arrived) {
    log::Printf("✅ Ziel erreicht bei {:.1f}°", r.degrees);
    goal = Goal::None;
    EndMove();
    return;
  }
  if (step.direction == latch_dir) {
    // Never back into a latched guard, not even to correct an overshoot.
    fault = latch_line;
    goal = Goal::None;
    EndMove();
    return;
  }
  if (Stopping()) return;  // once the motor stands the move goes on
  Drive(step.direction, step.speed);
  if (!Stopping()) ScheduleControl(kControlPause);
}

void Rotator::Core::EndMove() {
  if (!move) return;
  move_ending = true;
  control_timer.Cancel();
  SoftStop();
  EndMoveIfStanding();
}

void Rotator::Core::EndMoveIfStanding() {
  if (!move_ending || phase != Phase::Idle) return;
  log::Line("🏁 Bewegung abgeschlossen.");
  move = false;
  move_ending = false;
}

// --- The watches.

void Rotator::Core::StartWatch() {
  stall_window = false;
  way.clear();
  watch_reading = false;
  watch_timer.After(kWatchInterval, [this] { WatchStep(); });
}

void Rotator::Core::WatchStep() {
  if (phase == Phase::Idle) return;
  watch_timer.After(kWatchInterval, [this] { WatchStep(); });
  if (loop.Now() - last.at < kWatchInterval || converting) {
    Judge(last);
    return;
  }
  // Nobody else read lately: read here.
  if (watch_reading) return;
  watch_reading = true;
  Read([this](const Reading& r) {
    watch_reading = false;
    // A failed reading has ended the run already (ReadingFailed).
    if (phase == Phase::Idle || r.err) return;
    Judge(r);
  });
}

void Rotator::Core::Judge(const Reading& r) {
  if (r.err || r.seq == 0 || phase == Phase::Idle || Stopping()) return;
  if (!std::isfinite(r.degrees)) {
    if (guard_logged) return;
    guard_logged = true;
    GuardStop(kBadAngleLine);
    return;
  }
  if (phase != Phase::Driving || duty < kStallDuty) {
    stall_window = false;  // too little drive to judge
    way.clear();
    return;
  }
  if (r.seq <= judged_seq) return;  // judged already
  judged_seq = r.seq;
  // The wrong way: the dead-man motion is left to the operator who holds
  // it, since it is how the ends are reached when the angle runs backwards.
  if (!(goal == Goal::Manual && hold)) {
    const double sign = dir == Direction::Right ? 1 : -1;
    while (!way.empty() && r.at - way.front().at > kWrongWayTime) way.pop_front();
    for (const Seen& s : way) {
      if ((r.degrees - s.degrees) * sign < -kWrongWayAngle) {
        guard_logged = true;
        GuardStop(kWrongWayLine, true);
        return;
      }
    }
    way.push_back({r.at, r.degrees});
  }
  if (!stall_window || std::fabs(r.degrees - stall_angle) >= kStallAngle) {
    stall_window = true;
    stall_angle = r.degrees;
    stall_since = r.at;
  } else if (r.at - stall_since >= kStallTime) {
    guard_logged = true;
    GuardStop(kStallLine, true);
  }
}

}  // namespace kestrava::rotator
