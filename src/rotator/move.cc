// The move to a target in control steps, the watches' verdicts on a run,
// and what takes the motor once it stands.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "hardware/ads1115.h"
#include "platform/log.h"
#include "rotator/control.h"
#include "rotator/controller.h"
#include "rotator/rules.h"

namespace kestrava::rotator {
namespace {

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

const char kStallLine[] = "❌ Rotor blockiert – Motor gestoppt";
const char kWrongWayLine[] = "❌ Rotor dreht falsch herum – Kalibrierung oder Verdrahtung prüfen";
const char kLimitLine[] = "🏁 Endanschlag erreicht.";

}  // namespace

// --- The move to the target.

void Rotator::Control::StartMove() {
  pursuit_.MoveBegins();
  command_log_.Line("🚀 Starte Bewegung zum Zielwinkel ...");
  // No pause before the first reading.
  Step();
}

void Rotator::Control::Step() {
  if (!pursuit_.Moving() || pursuit_.MoveEnding() || step_reading_) return;
  // During a soft stop nothing is commanded; the move goes on once the
  // motor stands.
  if (drive_.Stopping()) return;
  step_reading_ = true;
  Read([this](const Reading& r) { OnStepReading(r); });
}

void Rotator::Control::OnStepReading(const Reading& r) {
  step_reading_ = false;
  // A failed reading has ended the move already (ReadingFailed).
  if (!pursuit_.Moving() || pursuit_.MoveEnding() || r.err) return;
  // No move on an angle that is none, or on a calibration that stopped
  // being one (its angles are the default's guess).
  if (!std::isfinite(r.degrees) || !ads.calibration().Valid()) {
    NoteCalibration();
    if (watches_.FirstLine()) {
      log::Line(kBadAngleLine);
      record_.Fault(kBadAngleLine);
    }
    pursuit_.Drop();
    EndMove();
    return;
  }
  const double target = pursuit_.target();
  const rotator::ControlStep step = pursuit_.goal() == Goal::Absolute
                                        ? ComputeAbsoluteStep(r.degrees, target)
                                        : ComputeControlStep(r.degrees, target);
  // The rate towards the target, while driving there.
  const Direction dir = drive_.direction();
  const int duty = drive_.duty();
  const bool towards = drive_.phase() == Phase::Driving && step.direction == dir;
  const double rate = step_rate_.Note(r, dir, towards);
  // A heavy array coasts on: the soft stop begins that much earlier. The
  // mast has turned on since the reading began; where it comes to rest is
  // judged from now.
  const double since = std::chrono::duration<double>(loop.Now() - r.sampled).count();
  const double coast = rate > 0 ? coasting_.Degrees(dir, rate, RampDegrees(duty)) : 0;
  const double left = step.distance - rate * since;
  if (step.arrived || (coast > 0 && left <= coast)) {
    log::Printf("✅ Ziel erreicht bei {:.1f}°", r.degrees);
    StopAt(dir, rate, r.degrees, r.sampled);
    return;
  }
  if (record_.latch.Refuses(step.direction)) {
    // Never back into a latched guard, not even to correct an overshoot.
    record_.Fault(record_.latch.line());
    pursuit_.Drop();
    EndMove();
    return;
  }
  if (drive_.Stopping()) return;  // once the motor stands the move goes on
  // Below the motor's starting duty the mast would not turn at all.
  drive_.Run(step.direction, std::max(step.speed, min_duty_));
  if (drive_.Stopping()) return;
  // The next step would come a step's travel too late: the soft stop begins
  // when the mast is predicted to be its coast away from the target.
  const auto pause = kControlPause + hardware::kConversionWait;
  if (coast > 0 && drive_.direction() == dir && left - coast < rate * Seconds(pause)) {
    const auto wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((left - coast) / rate));
    step_timer_.After(wait, [this, dir, rate, target, from = r.degrees, at = r.sampled] {
      // A new target since, or a soft stop: the move goes on by its steps.
      if (!pursuit_.Moving() || pursuit_.MoveEnding() || pursuit_.target() != target ||
          drive_.phase() != Phase::Driving || drive_.direction() != dir) {
        return Step();
      }
      const double now = from + (dir == Direction::Right ? 1 : -1) * rate *
                                    std::chrono::duration<double>(loop.Now() - at).count();
      log::Printf("✅ Ziel erreicht bei {:.1f}°", now);
      StopAt(dir, rate, from, at);
    });
    return;
  }
  step_timer_.After(kControlPause, [this] { Step(); });
}

double Rotator::Control::RampDegrees(int duty) const {
  return drive_.speed().SettledDegreesPerDutySecond() * SoftStopWork(duty);
}

void Rotator::Control::StopAt(Direction dir, double rate, double degrees, Clock::time_point at) {
  // What the mast coasts is measured from where it is as the soft stop
  // begins, at the rate it turned at before.
  settle_.reset();
  if (rate > 0 && drive_.phase() == Phase::Driving && drive_.direction() == dir) {
    const double now = degrees + (dir == Direction::Right ? 1 : -1) * rate *
                                     std::chrono::duration<double>(loop.Now() - at).count();
    // A mast still spinning up, at less than half its duty's speed, turns
    // faster at the stop than its rate tells: such a stop teaches nothing.
    const int duty = drive_.duty();
    const bool teaches = rate >= 0.5 * drive_.speed().SettledDegreesPerDutySecond() * duty;
    coasting_.Decided(now, dir, duty, rate, RampDegrees(duty), teaches);
    settle_ = Settle{pursuit_.target(), pursuit_.goal() == Goal::Absolute, arrivals_,
                     corrected_seq_ != arrivals_};
  }
  pursuit_.Drop();
  EndMove();
}

void Rotator::Control::Settled(double degrees) {
  if (!settle_) return;
  const Settle s = *settle_;
  settle_.reset();
  // Anything since (a command, STOP, the end, a tracker's position) has
  // the last word; the move itself gets one correction, not a hunt.
  if (!s.may_correct || s.seq != arrivals_ || closed_ || suspended_) return;
  if (pursuit_.goal() != Goal::None || pursuit_.Moving() || drive_.Running()) return;
  if (tracker_.Tracking(loop.Now()) || !ads.calibration().Valid()) return;
  const rotator::ControlStep step =
      s.absolute ? ComputeAbsoluteStep(degrees, s.target) : ComputeControlStep(degrees, s.target);
  if (step.arrived || record_.latch.Refuses(step.direction)) return;
  corrected_seq_ = arrivals_;
  StoreTarget(
      s.target, s.absolute,
      fmt::format("🔁 Nachlauf bis {:.1f}°: Korrektur zum Zielwinkel {:.1f}°", degrees, s.target));
  Publish();
}

void Rotator::Control::EndMove() {
  if (!pursuit_.Moving()) return;
  pursuit_.MoveEnds();
  step_timer_.Cancel();
  drive_.SoftStop();
  EndMoveIfStanding();
}

void Rotator::Control::EndMoveIfStanding() {
  if (!pursuit_.MoveEnding() || drive_.Running()) return;
  log::Line("🏁 Bewegung abgeschlossen.");
  pursuit_.MoveOver();
}

// --- The watches.

void Rotator::Control::WatchRead() {
  // While a run is under way one reading follows the other: the end limit
  // is judged on every conversion.
  if (!drive_.Running() || watch_reading_ || closed_) return;
  watch_reading_ = true;
  Read([this](const Reading& r) {
    watch_reading_ = false;
    // A failed reading has ended the run already (ReadingFailed).
    if (!drive_.Running() || r.err) return;
    Watch(r);
    WatchRead();
  });
}

void Rotator::Control::Watch(const Reading& r) {
  const Run run{drive_, pursuit_.DeadMan(), pursuit_.Pursuing(), ads.calibration().Valid()};
  const Verdict v = watches_.Check(r, run);
  switch (v.kind) {
    case Verdict::None:
      NoteStartDuty(r);
      return;
    case Verdict::BadAngle:
      NoteCalibration();
      if (watches_.FirstLine()) GuardStop(kBadAngleLine);
      return;
    case Verdict::SlowDown:
      drive_.Cap(v.duty);
      NoteStartDuty(r);
      Publish();
      return;
    case Verdict::LimitStop:
      GuardStop(drive_.direction() == Direction::Right ? "🚫 Rechtsanschlag erreicht."
                                                       : "🚫 Linksanschlag erreicht.");
      return;
    case Verdict::WrongWay:
      // Swapped leads or a reversed potentiometer make both ways wrong.
      GuardStop(kWrongWayLine, true, true);
      return;
    case Verdict::Stall:
      // A blocked rotor is no reason for a higher floor.
      min_duty_ = start_duty_.Stalled(min_duty_);
      GuardStop(kStallLine, true);
      return;
  }
}

void Rotator::Control::NoteStartDuty(const Reading& r) {
  const int floor = start_duty_.Note(r.at, r.degrees, drive_.duty(), min_duty_);
  if (floor == min_duty_) return;
  min_duty_ = floor;
  if (drive_.duty() < floor) drive_.Run(drive_.direction(), floor);
}

// --- What the drive tells.

void Rotator::Control::RunBegins() {
  // What the mast coasts is measured only while nothing drives it.
  coasting_.Forget();
  step_rate_.Reset();
  self_motion_.MotorRan();
  watches_.BeginRun();
  start_duty_.RunStarted(min_duty_);
  WatchRead();
}

void Rotator::Control::EndedAtLimit() {
  // What drove it there ends with it: a manual motion is over, and a move
  // does not start the same run again.
  record_.Fault(kLimitLine);
  pursuit_.DropManual();
  if (pursuit_.Moving()) {
    pursuit_.Drop();
    pursuit_.MoveEnds();
    step_timer_.Cancel();
  }
}

void Rotator::Control::Standing() {
  watches_.Reset();
  coasting_.MotorStands();
  EndMoveIfStanding();
  std::vector<std::function<void()>> waiting;
  waiting.swap(standing_replies_);
  for (auto& w : waiting) w();
  TakeMotor(true);
}

void Rotator::Control::ReverseDelayOver() {
  TakeMotor(false);
}

void Rotator::Control::TakeMotor(bool may_start) {
  switch (pursuit_.goal()) {
    case Goal::Target:
    case Goal::Absolute:
      if (pursuit_.Moving()) {
        Step();
      } else if (may_start) {
        StartMove();
      }
      break;
    case Goal::Manual:
      drive_.Run(pursuit_.manual_direction(), pursuit_.manual_duty());
      break;
    case Goal::None:
      break;
  }
  Publish();
}

}  // namespace kestrava::rotator
