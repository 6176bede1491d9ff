// The control loop's commands: targets, STOP, manual motions, the exit
// stop, the guards' stop and the status the loop publishes.
#include "rotator/control.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "rotator/controller.h"
#include "rotator/rules.h"

namespace kestrava::rotator {
namespace {

const char* ManualLine(Direction d) {
  return d == Direction::Left ? "↩️ Manuell nach links" : "↪️ Manuell nach rechts";
}

}  // namespace

Rotator::Control::Control(EventLoop& l, hardware::Motor& motor, hardware::ADS1115& a,
                          std::function<void(const Snapshot&)> publish, double track_band)
    : loop(l),
      ads(a),
      publish_(std::move(publish)),
      reading_(
          l, a, [this](const Reading& r) { ReadingEnded(r); }, [this] { Publish(); }),
      drive_(l, motor, reading_, *this),
      watches_(l),
      pursuit_(l),
      coasting_(
          l, [this](SharedReading::Reader r) { Read(std::move(r)); },
          [this] { return !drive_.Running(); }, [this](double degrees) { Settled(degrees); }),
      step_timer_(l),
      tracker_(track_band),
      track_timer_(l),
      between_timer_(l),
      command_log_(l) {
  drive_.WireBrake([this](std::function<void(std::optional<double>)> done) {
    Read([done = std::move(done)](const Reading& r) {
      if (r.err || !std::isfinite(r.degrees)) return done(std::nullopt);
      done(r.degrees);
    });
  });
}

// --- Readings and status.

void Rotator::Control::ReadingEnded(const Reading& r) {
  if (!r.err) {
    // Every successful reading feeds the PWM's end-limit test, with the
    // speed measured, so the end limits work even while no browser polls.
    drive_.NoteReading(r);
    self_motion_.Note(r, drive_.Running());
  } else {
    // The loop's one reading: whoever asked for it, a failed one ends what
    // the loop pursues, before any reader sees it.
    ReadingFailed(r);
  }
}

AngleStatus Rotator::Control::StatusFrom(const Reading& r) const {
  const Hindrance why = record_.Hindrances(ads.calibration());
  if (r.err) return {0, 0, 0, {Fault::Failed, r.err.Text(), kReadingFailed}, why};
  return {r.degrees, pursuit_.target(), r.volts, {}, why,
          hardware::CoastingText(coasting_.Learned())};
}

void Rotator::Control::Publish() {
  const Reading& last = reading_.Last();
  Snapshot s;
  s.seq = ++published_seq_;
  s.reading_ok = last.seq != 0 && !last.err;
  s.angle = last.degrees;
  s.volts = last.volts;
  s.read_at = last.at;
  s.conversions = last.seq;
  s.target = pursuit_.target();
  s.stopped = !pursuit_.TargetSinceStop();
  s.goal = pursuit_.goal();
  s.tracking = pursuit_.goal() == Goal::Absolute && tracker_.Following();
  s.move = pursuit_.Moving();
  s.phase = drive_.phase();
  s.direction = drive_.direction();
  s.duty = drive_.duty();
  s.fault = record_.fault();
  s.calibrated = ads.calibration().Valid();
  s.latch = record_.latch.line();
  s.latch_direction = record_.latch.direction();
  publish_(s);
}

// --- Commands.

Outcome Rotator::Control::MayPursue(double degrees, bool absolute, const Reading& r) const {
  if (!ads.calibration().Valid()) return kNoCalibration;
  const Latch& latch = record_.latch;
  if (!latch.On()) return {};
  const Outcome refused{Fault::Refused, latch.line(), kGuardLatched};
  // A rotor that turned the wrong way may go neither way on its own.
  if (latch.Both()) return refused;
  // The way to the target from the angle read; without one the way is
  // unknown, and the guard holds.
  const bool known = r.seq != 0 && !r.err && std::isfinite(r.degrees);
  if (known) {
    const rotator::ControlStep step = absolute ? ComputeAbsoluteStep(r.degrees, degrees)
                                               : ComputeControlStep(r.degrees, degrees);
    if (step.arrived || !latch.Refuses(step.direction)) return {};
  }
  return refused;
}

Outcome Rotator::Control::MayTarget(std::uint64_t seq, const Reading& r, double degrees,
                                    bool absolute) const {
  if (Overtaken(seq)) return kStopped;
  if (suspended_) return kSuspended;
  // As the position query answers it: the move could not start.
  if (r.err) return {Fault::Failed, r.err.Text(), kReadingFailed};
  if (!ads.calibration().Valid()) return kNoCalibration;
  // The operator has the rotator: a manual motion beats an automatic one.
  if (pursuit_.Manual()) return kManualActive;
  return MayPursue(degrees, absolute, r);
}

void Rotator::Control::SetTarget(double degrees, bool absolute, const std::string& line,
                                 const std::string& why) {
  EndTrack(why);
  StoreTarget(degrees, absolute, line);
  Publish();
}

void Rotator::Control::StoreTarget(double degrees, bool absolute, const std::string& line) {
  // Never during a manual motion (the commands are refused before): the
  // target would not be pursued.
  if (pursuit_.Manual()) return;
  pursuit_.Aim(degrees, absolute);
  record_.ClearFault();
  command_log_.Line(line);
  // A move under way takes the new target at its next step; a move that
  // ends, or a soft stop under way, hands over once the motor stands.
  if (pursuit_.Moving() || drive_.Running()) return;
  StartMove();
}

void Rotator::Control::Stop(std::function<void()> done) {
  // Every command that came before and still waits for its reading is
  // over: it is answered as stopped once its reading ends.
  stop_seq_ = Arrived();
  // The soft stop starts before the reading: STOP never waits for the
  // sensor.
  command_log_.Line("🛑 STOP gedrückt → Motor sanft abbremsen");
  EndTrack("STOP");
  pursuit_.StopCame();
  record_.OperatorActs();
  Abandon();
  drive_.ApplyBrakeWhenStanding();
  Publish();
  Read([this, done = std::move(done)](const Reading& r) {
    // The present angle becomes the target, but only a real one: a failed
    // or non-finite reading leaves the target as it was, and a target
    // stored since the STOP wins.
    if (!r.err && std::isfinite(r.degrees) && !pursuit_.TargetSinceStop()) {
      pursuit_.TakeStopAngle(r.degrees);
      Publish();
    }
    done();
  });
}

void Rotator::Control::Abandon() {
  pursuit_.Drop();
  EndMove();
  drive_.SoftStop();
}

void Rotator::Control::GuardStop(const std::string& line, bool latch, bool both) {
  log::Line(line);
  record_.Fault(line);
  EndTrack(line);
  if (latch) record_.latch.Set(drive_.direction(), line, both);
  Abandon();
}

void Rotator::Control::ReadingFailed(const Reading& r) {
  // Nothing pursued, nothing driven by the loop: the caller gets the error.
  if (!pursuit_.Moving() && pursuit_.goal() == Goal::None && drive_.phase() != Phase::Driving) {
    return;
  }
  const std::string line = "Fehler beim Lesen des Winkels: " + r.err.Text();
  log::Line(line);
  record_.Fault(line);
  EndTrack("Lesefehler");
  Abandon();
}

void Rotator::Control::Manual(std::uint64_t seq, Turn turn, ManualKind kind, int duty,
                              Done<Outcome> done) {
  // Without a calibration the angle is a guess: only the dead-man motion,
  // which ends when the operator lets go, may turn the mast.
  if (turn != Turn::None && kind != ManualKind::DeadMan && !ads.calibration().Valid()) {
    return done(kNoCalibration);
  }
  Read([this, seq, turn, kind, duty, done](const Reading& r) {
    // A STOP that came while this command waited for its reading wins.
    if (turn != Turn::None && Overtaken(seq)) return done(kStopped);
    if (turn != Turn::None && suspended_) return done(kSuspended);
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
      // The motion ends here, and so does a move; the reply comes once the
      // motor stands. A target waiting for the motor stays.
      if (pursuit_.Moving()) {
        pursuit_.Drop();
      } else {
        pursuit_.DropManual();
      }
      EndMove();
      drive_.SoftStop();
      Publish();
      if (!drive_.Running()) return done({});
      standing_replies_.push_back([done] { done({}); });
      Publish();
      return;
    }
    const bool dead_man = kind == ManualKind::DeadMan;
    if (dead_man && pursuit_.Renews(d)) {
      // The same dead-man request again in time: the motion goes on as it is.
      pursuit_.Renew([this] { DeadManExpired(); });
      return done({});
    }
    command_log_.Line(ManualLine(d));
    EndTrack("Handbetrieb");
    // The operator has taken over: a latched guard lets go.
    record_.OperatorActs();
    // A move under way ends as STOP would end it, without taking the angle
    // as its target.
    if (pursuit_.Moving()) {
      pursuit_.MoveEnds();
      step_timer_.Cancel();
    }
    pursuit_.Turn(d, std::max(duty, min_duty_), dead_man, [this] { DeadManExpired(); });
    drive_.Run(d, pursuit_.manual_duty());
    // Without a reversal's soft stop the move is over now.
    if (pursuit_.MoveEnding() && !drive_.Stopping()) {
      log::Line("🏁 Bewegung abgeschlossen.");
      pursuit_.MoveOver();
    }
    Publish();
    done({});
  });
}

void Rotator::Control::DeadManExpired() {
  if (!pursuit_.DeadMan()) return;
  // No repeat in time: the caller is gone, the motion ends.
  pursuit_.Drop();
  drive_.SoftStop();
  Publish();
}

void Rotator::Control::ExitStop(bool suspend, std::function<void()> stopped) {
  // Nothing that came before starts the motor any more, and nothing that
  // comes while the process is being suspended.
  stop_seq_ = Arrived();
  if (suspend) suspended_ = true;
  EndTrack("Programmende");
  Abandon();
  drive_.ApplyBrakeWhenStanding();
  if (drive_.Running()) {
    standing_replies_.push_back(std::move(stopped));
  } else {
    stopped();
  }
}

void Rotator::Control::CalibrationChanged(bool operator_acts) {
  // The new calibration is live from here on; it is a new calibration, so
  // a latched guard lets go.
  if (operator_acts) record_.OperatorActs();
  // The angles the watches kept are on the old scale: compared with the
  // new ones they would show a turn that never happened, and so would the
  // self-motion test, which compares on the new scale.
  watches_.Reset();
  drive_.ForgetMotion();
  self_motion_.Rescale(ads.calibration());
  NoteCalibration();
  Publish();
}

void Rotator::Control::SetMinDuty(int duty) {
  if (duty == min_duty_) return;
  log::Printf("⚙️  Mindest-Tastgrad: {}% → {}%", min_duty_, duty);
  min_duty_ = duty;
}

void Rotator::Control::SetReverseDelay(Clock::duration delay) {
  using std::chrono::milliseconds;
  const auto old = std::chrono::duration_cast<milliseconds>(drive_.SetReverseDelay(delay));
  if (old == delay) return;
  log::Printf("⚙️  Pause vor dem Richtungswechsel: {} ms → {} ms", old.count(),
              std::chrono::duration_cast<milliseconds>(delay).count());
}

Timer& Rotator::Control::NewTimer() {
  timers_.push_back(std::make_unique<Timer>(loop));
  return *timers_.back();
}

void Rotator::Control::Close() {
  closed_ = true;
  reading_.Close();
  drive_.Close();
  coasting_.Close();
  pursuit_.Drop();
  step_timer_.Cancel();
  track_timer_.Cancel();
  between_timer_.Cancel();
  timers_.clear();
  command_log_.Flush();
  standing_replies_.clear();
}

}  // namespace kestrava::rotator
