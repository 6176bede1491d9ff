// The loop's control of the motor: runs, ramps and soft stops (the phase),
// the move to a target, manual motions, STOP, and the watches that end a run
// nobody else ends (end limit, bad angle, stalled rotor, dead-man).
#include <algorithm>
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
// The speed is measured over the readings of about this long, once the
// duty's integral over them is at least kMinWork percent-seconds (half a
// second at 10 %): less would be the converter's noise.
constexpr auto kMotionWindow = 400ms;
constexpr double kMinWork = 5;
// Before any run has measured the speed: a fast rotator, 30°/s at full
// duty, so that a first run near an end stops early rather than late.
constexpr double kGuessDegreesPerDutySecond = 0.3;
// Where the soft stop for an end limit begins: what the mast turns until
// the next reading is judged (a conversion and the loop's own delay), and
// this much besides.
constexpr double kReactionSeconds = 0.03;
constexpr double kLimitMargin = 0.25;
// The wrong-way watch keeps a reading at most this often.
constexpr auto kWayInterval = 50ms;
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

Outcome Rotator::Core::MayPursue(double degrees, bool absolute, const Reading& r) const {
  if (!ads.calibration().Valid()) return kNoCalibration;
  if (latch_dir == Direction::Stop) return {};
  // A rotor that turned the wrong way may go neither way on its own.
  if (latch_both) return {Fault::Refused, latch_line, kGuardLatched};
  // The way to the target from the angle read; without one the way is
  // unknown, and the guard holds.
  const bool known = r.seq != 0 && !r.err && std::isfinite(r.degrees);
  if (known) {
    const rotator::ControlStep step = absolute ? ComputeAbsoluteStep(r.degrees, degrees)
                                               : ComputeControlStep(r.degrees, degrees);
    if (step.arrived || step.direction != latch_dir) return {};
  }
  return {Fault::Refused, latch_line, kGuardLatched};
}

Outcome Rotator::Core::MayTarget(std::uint64_t seq, const Reading& r, double degrees,
                                 bool absolute) const {
  if (Overtaken(seq)) return kStopped;
  if (suspended) return kSuspended;
  // As the position query answers it: the move could not start.
  if (r.err) return {Fault::Failed, r.err.Text(), kReadingFailed};
  if (!ads.calibration().Valid()) return kNoCalibration;
  // The operator has the rotator: a manual motion beats an automatic one.
  if (goal == Goal::Manual) return kManualActive;
  return MayPursue(degrees, absolute, r);
}

void Rotator::Core::StoreTarget(double degrees, bool absolute, const std::string& line) {
  // Never during a manual motion (the commands are refused before): the
  // target would not be pursued.
  if (goal == Goal::Manual) return;
  target = degrees;
  target_since_stop = true;
  fault.clear();
  said.Line(line);
  goal = absolute ? Goal::Absolute : Goal::Target;
  // A move under way takes the new target at its next step; a move that
  // ends, or a soft stop under way, hands over once the motor stands.
  if (move || phase != Phase::Idle) return;
  StartMove();
}

void Rotator::Core::StopCommand() {
  said.Line("🛑 STOP gedrückt → Motor sanft abbremsen");
  EndTrack("STOP");
  target_since_stop = false;
  fault.clear();
  ClearLatch();
  goal = Goal::None;
  hold = false;
  hold_timer.Cancel();
  EndMove();
  SoftStop();
  brake.ApplyWhenStanding();
}

void Rotator::Core::GuardStop(const std::string& line, bool latch) {
  log::Line(line);
  fault = line;
  EndTrack(line);
  if (latch) {
    latch_dir = dir;
    latch_both = false;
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
  latch_both = false;
  latch_line.clear();
}

void Rotator::Core::ReadingFailed(const Reading& r) {
  // Nothing pursued, nothing driven by the loop: the caller gets the error.
  if (!move && goal == Goal::None && phase != Phase::Driving) return;
  const std::string line = "Fehler beim Lesen des Winkels: " + r.err.Text();
  log::Line(line);
  fault = line;
  EndTrack("Lesefehler");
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

void Rotator::Core::ManualCommand(std::uint64_t seq, Turn turn, ManualKind kind, int duty,
                                  Done<Outcome> done) {
  // Without a calibration the angle is a guess: only the dead-man motion,
  // which ends when the operator lets go, may turn the mast.
  if (turn != Turn::None && kind != ManualKind::Hold && !ads.calibration().Valid()) {
    return done(kNoCalibration);
  }
  Read([this, seq, turn, kind, duty, done](const Reading& r) {
    // A STOP that came while this command waited for its reading wins.
    if (turn != Turn::None && Overtaken(seq)) return done(kStopped);
    if (turn != Turn::None && suspended) return done(kSuspended);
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
      Publish();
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
    EndTrack("Handbetrieb");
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
    manual_duty = std::max(duty, min_duty);
    hold = kind == ManualKind::Hold;
    if (hold) {
      hold_timer.After(kHoldLimit, [this] { OnHoldExpired(); });
    } else {
      hold_timer.Cancel();
    }
    Drive(d, manual_duty);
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

void Rotator::Core::ExitStop(bool suspend, std::function<void()> stopped) {
  // Nothing that came before starts the motor any more, and nothing that
  // comes while the process is being suspended.
  stop_seq = Arrived();
  if (suspend) suspended = true;
  EndTrack("Programmende");
  goal = Goal::None;
  hold = false;
  hold_timer.Cancel();
  EndMove();
  SoftStop();
  brake.ApplyWhenStanding();
  if (Running()) {
    on_idle.push_back(std::move(stopped));
  } else {
    stopped();
  }
}

void Rotator::Core::Shutdown() {
  closed = true;
  for (Timer* t : {&conversion_timer, &ramp_timer, &handshake_timer, &control_timer, &hold_timer,
                   &track_timer, &coast_timer, &reverse_timer}) {
    t->Cancel();
  }
  brake.Shutdown();
  coast_store.Shutdown();
  power_timers.clear();
  said.Flush();
  readers.clear();
  on_idle.clear();
}

// --- The motor's phases.

void Rotator::Core::Drive(Direction d, int speed) {
  switch (phase) {
    case Phase::Idle:
      if (reverse_delay > Clock::duration::zero() && last_dir != Direction::Stop &&
          d != last_dir) {
        // A relay bridge is not switched the other way at once: all lines
        // stay low for the pause, then what is pursued then goes on.
        const Clock::duration wait = stopped_at + reverse_delay - loop.Now();
        if (wait > Clock::duration::zero()) {
          if (!reverse_timer.Pending()) {
            log::Printf("⏸️ Pause vor dem Richtungswechsel: {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
            reverse_timer.After(wait, [this] { AfterReverseDelay(); });
          }
          return;
        }
      }
      // The brake comes off first; what is pursued goes on once it has.
      if (!brake.ReadyToDrive()) return;
      // What the mast coasts is measured only while nothing drives it.
      coast_watch.on = false;
      coast_timer.Cancel();
      control_at = {};
      phase = Phase::Driving;
      dir = d;
      duty = 0;
      duty_work = 0;
      duty_at = loop.Now();
      motion.clear();
      run_rate = 0;
      duty_cap = 100;
      // The PWM starts from the last reading, standing.
      PublishPosition();
      motor.Begin(d);
      start_duty.RunStarted(min_duty);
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

void Rotator::Core::SetDuty(int d) {
  const Clock::time_point now = loop.Now();
  duty_work += duty * std::chrono::duration<double>(now - duty_at).count();
  duty_at = now;
  duty = d;
  motor.SetDuty(d);
}

void Rotator::Core::RampTo(int speed) {
  speed = std::min(speed, duty_cap);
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
    SetDuty(speed);
    log::Printf("⚡️ Vollgas erreicht: {}%", speed);
    return;
  }
  // The first pass keeps the duty there is and pauses once before the
  // first increase.
  ramping = true;
  ramp_target = speed;
  ramp_d = duty + kRampUpStep;
  SetDuty(duty);
  ramp_timer.After(kRampUpDelay, [this] { RampUpStep(); });
}

void Rotator::Core::RampUpStep() {
  if (ramp_d < ramp_target) {
    log::Printf("🧘 RampUp d= {}", ramp_d);
    SetDuty(ramp_d);
    ramp_d += kRampUpStep;
    ramp_timer.After(kRampUpDelay, [this] { RampUpStep(); });
  } else {
    ramping = false;
    SetDuty(ramp_target);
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
    SetDuty(ramp_d);
    ramp_d -= kRampDownStep;
    ramp_timer.After(kRampDownDelay, [this] { RampDownStep(); });
    Publish();
    return;
  }
  SetDuty(0);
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

void Rotator::Core::AfterReverseDelay() {
  if (phase != Phase::Idle) return;
  switch (goal) {
    case Goal::Target:
    case Goal::Absolute:
      if (move) ControlStep();
      break;
    case Goal::Manual:
      Drive(manual_dir, manual_duty);
      break;
    case Goal::None:
      break;
  }
  Publish();
}

void Rotator::Core::Stopped() {
  last_dir = dir;
  stopped_at = loop.Now();
  phase = Phase::Idle;
  dir = Direction::Stop;
  duty = 0;
  ramping = false;
  stall_window = false;
  if (run_rate > 0) learned_rate = run_rate;
  motion.clear();
  PublishPosition();  // standing
  log::Line("✅ Motor gestoppt.");
  brake.RunEnded();
  if (coast_watch.on) coast_timer.After(kControlPause, [this] { CoastRead(); });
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
  // No move on an angle that is none, or on a calibration that stopped
  // being one (its angles are the default's guess).
  if (!std::isfinite(r.degrees) || !ads.calibration().Valid()) {
    NoteCalibration();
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
  // The rate towards the target since the last step, while driving there.
  double rate = 0;
  const bool towards = phase == Phase::Driving && step.direction == dir;
  if (towards && control_at != Clock::time_point{} && r.sampled > control_at) {
    rate = (r.degrees - control_degrees) * (dir == Direction::Right ? 1 : -1) /
           std::chrono::duration<double>(r.sampled - control_at).count();
  }
  control_at = r.sampled;
  control_degrees = r.degrees;
  // A heavy array coasts on: the soft stop begins that much earlier.
  const bool coasts = towards && rate > 0 && step.distance <= rate * CoastSeconds(dir, duty);
  if (step.arrived || coasts) {
    if (towards && rate > 0) {
      coast_watch = {true, dir, duty, rate, r.degrees, r.degrees, 0};
    }
    log::Printf("✅ Ziel erreicht bei {:.1f}°", r.degrees);
    goal = Goal::None;
    EndMove();
    return;
  }
  if (step.direction == latch_dir || (latch_both && latch_dir != Direction::Stop)) {
    // Never back into a latched guard, not even to correct an overshoot.
    fault = latch_line;
    goal = Goal::None;
    EndMove();
    return;
  }
  if (Stopping()) return;  // once the motor stands the move goes on
  // Below the motor's starting duty the mast would not turn at all.
  Drive(step.direction, std::max(step.speed, min_duty));
  if (!Stopping()) ScheduleControl(kControlPause);
}

double Rotator::Core::CoastSeconds(Direction d, int at_duty) const {
  // A direction not learned yet borrows the other's: the same array.
  const int side = d == Direction::Right ? 1 : 0;
  const auto& learned = coast[side].empty() ? coast[1 - side] : coast[side];
  if (learned.empty()) return 0;
  // The duty learned nearest to this one.
  auto it = learned.lower_bound(at_duty);
  if (it == learned.end()) --it;
  return it->second;
}

void Rotator::Core::CoastRead() {
  Read([this](const Reading& r) {
    if (!coast_watch.on || phase != Phase::Idle) return;
    if (r.err || !std::isfinite(r.degrees)) {
      coast_watch.on = false;
      return;
    }
    const bool standing = coast_watch.readings > 0 && std::fabs(r.degrees - coast_watch.last) < 0.1;
    coast_watch.last = r.degrees;
    if (!standing && ++coast_watch.readings < 100) {
      coast_timer.After(kControlPause, [this] { CoastRead(); });
      return;
    }
    coast_watch.on = false;
    if (!standing) return;
    const bool right = coast_watch.dir == Direction::Right;
    const double coasted = (r.degrees - coast_watch.from) * (right ? 1 : -1);
    if (coasted < 0) return;
    double& seconds = coast[right ? 1 : 0][coast_watch.duty];
    const double measured = coasted / coast_watch.rate;
    seconds = seconds == 0 ? measured : 0.5 * seconds + 0.5 * measured;
    log::Printf("📏 Nachlauf {} bei {}%: {:.1f}° ({:.2f} s, gelernt {:.2f} s)",
                right ? "rechts" : "links", coast_watch.duty, coasted, measured, seconds);
    coast_store.Save({coast[0], coast[1]});
  });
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
  WatchRead();
}

void Rotator::Core::WatchRead() {
  // While a run is under way one reading follows the other: the end limit
  // is judged on every conversion.
  if (phase == Phase::Idle || watch_reading || closed) return;
  watch_reading = true;
  Read([this](const Reading& r) {
    watch_reading = false;
    // A failed reading has ended the run already (ReadingFailed).
    if (phase == Phase::Idle || r.err) return;
    Judge(r);
    WatchRead();
  });
}

double Rotator::Core::DegreesPerDutySecond() const {
  if (run_rate > 0) return run_rate;
  if (learned_rate > 0) return learned_rate;
  return kGuessDegreesPerDutySecond;
}

void Rotator::Core::NoteMotion(const Reading& r) {
  if (!Running() || !std::isfinite(r.degrees)) return;
  const double work = duty_work + duty * std::chrono::duration<double>(r.sampled - duty_at).count();
  motion.push_back({r.sampled, r.degrees, work});
  while (motion.size() > 2 && r.sampled - motion[1].at >= kMotionWindow) motion.pop_front();
  const Motion& from = motion.front();
  const double worked = work - from.work;
  if (worked < kMinWork) return;
  // Turning the wrong way, or not at all, is no speed: the watches judge
  // that, and the limit ahead is not approached.
  const double sign = dir == Direction::Right ? 1 : -1;
  run_rate = std::max(0.0, (r.degrees - from.degrees) * sign / worked);
}

void Rotator::Core::PublishPosition() {
  if (last.seq == 0 || last.err || !std::isfinite(last.degrees)) return;
  double rate = 0;
  if (phase != Phase::Idle) {
    rate = DegreesPerDutySecond() * duty * (dir == Direction::Right ? 1 : -1);
    // Before the speed is measured the guess only serves the soft stop:
    // a PWM that stopped at a guessed angle would end a slow run for nothing.
    if (run_rate == 0 && learned_rate == 0) rate = 0;
  }
  const auto ns = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  motor.SetPosition(last.degrees, ns(last.sampled), rate);
}

bool Rotator::Core::LimitAhead(const Reading& r, int at_duty) const {
  if (phase != Phase::Driving || dir == Direction::Stop) return false;
  const double k = DegreesPerDutySecond();
  // What a soft stop from this duty coasts: each step of the ramp down
  // lasts its pause at its duty, and the mast's speed follows the duty.
  double steps = 0;
  for (int d = at_duty; d > 0; d -= kRampDownStep) steps += d;
  const double coast = k * steps * std::chrono::duration<double>(kRampDownDelay).count();
  const double age = std::chrono::duration<double>(loop.Now() - r.sampled).count();
  // Until the next reading the mast still turns at the duty there is.
  const double ahead = k * duty * (age + kReactionSeconds) + coast + kLimitMargin;
  return dir == Direction::Right ? r.degrees + ahead >= kRightLimit
                                 : r.degrees - ahead <= kLeftLimit;
}

void Rotator::Core::Judge(const Reading& r) {
  if (r.err || r.seq == 0 || phase == Phase::Idle || Stopping()) return;
  // An angle that is none, or a calibration that stopped being one: only
  // the dead-man motion, which the operator watches, goes on.
  if (!std::isfinite(r.degrees) || (!ads.calibration().Valid() && !(goal == Goal::Manual && hold))) {
    NoteCalibration();
    if (guard_logged) return;
    guard_logged = true;
    GuardStop(kBadAngleLine);
    return;
  }
  if (LimitAhead(r, duty)) {
    // A move to a target within the range slows down by itself as it
    // arrives: near an end it runs at the highest duty from which it can
    // still stop before the end, at once lower, as its own steps are.
    if (move && !move_ending && (goal == Goal::Target || goal == Goal::Absolute)) {
      int d = duty - kRampDownStep;
      while (d > 0 && LimitAhead(r, d)) d -= kRampDownStep;
      if (d > 0) {
        duty_cap = d;
        ramp_timer.Cancel();
        ramping = false;
        SetDuty(d);
        Publish();
        return;
      }
    }
    // Otherwise the soft stop now, early enough that the mast stands at
    // the end, not past it.
    GuardStop(dir == Direction::Right ? "🚫 Rechtsanschlag erreicht." : "🚫 Linksanschlag erreicht.");
    return;
  }
  if (const int floor = start_duty.Note(r.at, r.degrees, duty, min_duty); floor != min_duty) {
    min_duty = floor;
    SetDuty(std::max(duty, floor));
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
        // Swapped leads or a reversed potentiometer make both ways wrong.
        latch_both = true;
        return;
      }
    }
    if (way.empty() || r.at - way.back().at >= kWayInterval) way.push_back({r.at, r.degrees});
  }
  if (!stall_window || std::fabs(r.degrees - stall_angle) >= kStallAngle) {
    stall_window = true;
    stall_angle = r.degrees;
    stall_since = r.at;
  } else if (r.at - stall_since >= kStallTime) {
    min_duty = start_duty.Stalled(min_duty);
    guard_logged = true;
    GuardStop(kStallLine, true);
  }
}

}  // namespace kestrava::rotator
