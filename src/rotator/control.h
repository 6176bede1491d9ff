// Inside the rotator: the control loop (Rotator::Control) and the owners of
// its state, each in its own file:
//   reading.*   the one shared conversion and the self-motion test
//   drive.*     the motor's phases, ramps, soft stop, stop handshake and the
//               pause before a reversal (its transition table is there)
//   speed.*     the mast's speed measured over a run
//   watches.*   end limit ahead, bad angle, stall, wrong way
//   record.*    why a run ended, a latched guard, the calibration's validity
//   pursuit.*   what the loop pursues: target, manual motion, the move
//   coasting.*  how far the mast turns on after a move stops
//   tracking.*  a tracker's positions placed on the mast's range
// Control ties them together: control.cc the commands, move.cc the move to
// a target, the watches' verdicts and what follows when the motor stands,
// following.cc a tracker's positions, rotator.cc and calibrating.cc the
// public operations that post to the loop. Everything here runs on the
// loop's thread only, so nothing here locks.
//
// Order of arrival: every command is numbered as the loop takes it. A
// command that waits for a reading is decided when the reading ends, and a
// STOP that came meanwhile wins: the command is answered "Gestoppt" and
// nothing starts. Readings end in the order they were asked for, so two
// commands that both wait act in the order they came (the newest manual
// motion wins).
//
// Guards of the loop: automatic motion (a target, a locator, the network
// protocol's positions and park) needs a valid calibration, a good reading
// and no manual motion under way; a stalled rotor stops softly and latches
// its direction, a rotor turning the wrong way latches both, and automatic
// motion is refused there until STOP, a manual motion or a new
// calibration; a failed reading ends whatever the loop pursued. During a
// run the loop reads without pause, and stops softly where the mast, at
// the speed measured, comes to stand at the end limit ahead.
//
// What the loop pursues (Goal) decides what happens once the motor is Idle:
// a target starts (or continues) the move, a manual motion begins its run,
// none leaves the motor standing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hardware/ads1115.h"
#include "hardware/motor.h"
#include "platform/event_loop.h"
#include "platform/repeat_fold.h"
#include "rotator/coasting.h"
#include "rotator/drive.h"
#include "rotator/pursuit.h"
#include "rotator/reading.h"
#include "rotator/record.h"
#include "rotator/speed.h"
#include "rotator/start_duty.h"
#include "rotator/rotator.h"
#include "rotator/tracking.h"
#include "rotator/watches.h"

namespace kestrava::rotator {

class Rotator::Control final : Drive::Listener {
 public:
  Control(EventLoop& loop, hardware::Motor& motor, hardware::ADS1115& ads,
          std::function<void(const Snapshot&)> publish, double track_band);

  EventLoop& loop;
  hardware::ADS1115& ads;
  hardware::Calibration& calibration() { return ads.calibration(); }
  bool closed() const { return closed_; }

  // --- control.cc: the commands.
  void Read(SharedReading::Reader reader) { reading_.Read(std::move(reader)); }
  const SharedReading& reading() const { return reading_; }
  AngleStatus StatusFrom(const Reading& r) const;
  // The angle shown as the target at the start, not pursued.
  void ShowTarget(double degrees) { pursuit_.Show(degrees); }
  void Publish();
  // The number of a command the loop takes now.
  std::uint64_t Arrived() { return ++arrivals_; }
  // A STOP came after the command numbered `seq`.
  bool Overtaken(std::uint64_t seq) const { return seq < stop_seq_; }
  // Whether the command numbered `seq`, whose reading `r` has just ended,
  // may set a target: not after a STOP that came later, not while the
  // process is being suspended, not on a failed reading, not during a
  // manual motion; then MayPursue.
  Outcome MayTarget(std::uint64_t seq, const Reading& r, double degrees, bool absolute) const;
  // A new target (absolute or an azimuth) and its log line; a track under
  // way ends for `why`. The move starts when nothing else has the motor.
  void SetTarget(double degrees, bool absolute, const std::string& line, const std::string& why);
  // STOP: numbered, the soft stop at once, then the angle read becomes the
  // target unless one came meanwhile.
  void Stop(std::function<void()> done);
  void Manual(std::uint64_t seq, Turn turn, ManualKind kind, int duty, Done<Outcome> done);
  // The soft stop for the end of the process or its suspension: ends what
  // is pursued and every command still waiting, `stopped` once the motor
  // stands. While `suspend`, motion commands are refused until Resume.
  void ExitStop(bool suspend, std::function<void()> stopped);
  void Resume() { suspended_ = false; }
  // The calibration changed: a latched guard lets go when `operator_acts`,
  // and what the watches kept is on the old scale.
  void CalibrationChanged(bool operator_acts);
  void NoteCalibration() { record_.NoteCalibration(calibration()); }
  void SetMinDuty(int duty);
  void SetReverseDelay(Clock::duration delay);
  void SetTrackBand(double band);  // mast_settings.cc
  void LearnMinDuty(bool on) { start_duty_.Enable(on); }
  void SetBrakeTimes(std::chrono::milliseconds release, std::chrono::milliseconds engage) {
    drive_.SetBrakeTimes(release, engage);
  }
  void KeepCoasting(std::string filename, hardware::Coasting learned) {
    coasting_.KeepIn(std::move(filename), std::move(learned));
  }
  void Close();
  // Lines of commands, which clients can repeat at will: identical ones
  // within a second are written once and counted.
  void LogCommand(const std::string& line) { command_log_.Line(line); }
  // Timers that run until Close.
  Timer& NewTimer();
  void OnPwmEnd(hardware::PwmExit exit) { drive_.OnPwmEnd(exit); }

  // --- following.cc: a tracker's positions (tracking.h decides).
  // Refused, and the track ended, when the calibration is not valid or the
  // position lies in a latched guard's direction.
  Outcome TrackPosition(const TrackedPosition& p, const Reading& r);

 private:
  // --- control.cc
  // Whether a target may be pursued now: Refused without a valid
  // calibration, or when it lies in a latched guard's direction (seen from
  // `r`).
  Outcome MayPursue(double degrees, bool absolute, const Reading& r) const;
  void StoreTarget(double degrees, bool absolute, const std::string& line);
  // Every reading, before its readers see it.
  void ReadingEnded(const Reading& r);
  // A failed reading ends what the loop pursues, once, with its line.
  void ReadingFailed(const Reading& r);
  // The goal is abandoned: nothing pursued, the move ends, the soft stop.
  void Abandon();
  // A guard ends the run: its line, a soft stop, nothing pursued; `latch`
  // refuses automatic motion in the run's direction (`both`: either way)
  // until the operator acts.
  void GuardStop(const std::string& line, bool latch = false, bool both = false);
  void DeadManExpired();

  // --- move.cc: the move to the target.
  void StartMove();
  void Step();
  void OnStepReading(const Reading& r);
  // The move's soft stop begins now, the mast read at `degrees` at `at`
  // turning towards `dir` at `rate` (0: not measured): what it coasts is
  // measured from here.
  void StopAt(Direction dir, double rate, double degrees, Clock::time_point at);
  // Degrees the soft stop's ramp from `duty` still turns the mast by its pull.
  double RampDegrees(int duty) const;
  // The mast came to rest at `degrees` after a move's stop: one correction
  // when it coasted more than 2° off its target and nothing came since.
  void Settled(double degrees);
  // Ends the move under way: its end line comes once the motor stands.
  void EndMove();
  void EndMoveIfStanding();
  // The watches while a run is under way: a reading after every reading.
  void WatchRead();
  void Watch(const Reading& r);
  // A run at the floor that does not turn the mast raises the floor.
  void NoteStartDuty(const Reading& r);
  // Drive::Listener
  void RunBegins() override;
  void EndedAtLimit() override;
  void Standing() override;
  void ReverseDelayOver() override;
  void Changed() override { Publish(); }
  // The free motor goes to what the loop pursues: the move's next step (a
  // new move only when `may_start`), or the manual motion's run.
  void TakeMotor(bool may_start);

  // --- following.cc
  tracking::Mast MastFor(const Reading& r) const;
  void Follow(const tracking::Step& step);
  // Looks again between positions when the tracker asks for it.
  void AskAgain(const tracking::Step& step);
  // STOP, a manual motion, another target or a guard ends a track; `why`
  // tells the log.
  void EndTrack(const std::string& why);

  std::function<void(const Snapshot&)> publish_;
  bool closed_ = false;
  SharedReading reading_;
  SelfMotion self_motion_;
  Drive drive_;
  Watches watches_;
  bool watch_reading_ = false;
  Record record_;
  Pursuit pursuit_;
  Coasting coasting_;
  // The move's control step: one waits for its reading; the ones before
  // measure the rate the mast turns at.
  Timer step_timer_;
  bool step_reading_ = false;
  StepRate step_rate_;
  // The move's stop whose coast is awaited: its target, the latest command
  // then, and whether a correction may follow (not after a correction).
  struct Settle {
    double target;
    bool absolute;
    std::uint64_t seq;
    bool may_correct;
  };
  std::optional<Settle> settle_;
  std::uint64_t corrected_seq_ = 0;  // the command whose move was corrected last
  // The lowest duty the motor turns the mast at: no control step or manual
  // motion drives below it.
  int min_duty_ = kDefaultMinDuty;
  StartDuty start_duty_;  // learns the floor when enabled
  tracking::Tracker tracker_;
  Timer track_timer_;  // the silence that ends a track
  // A look between positions, for the track numbered `track_seq_` (each
  // position and the end of a track count on).
  Timer between_timer_;
  std::uint64_t track_seq_ = 0;
  // The order of arrival: the number of the latest command, and of the
  // latest STOP (or exit stop).
  std::uint64_t arrivals_ = 0;
  std::uint64_t stop_seq_ = 0;
  bool suspended_ = false;  // the process is being stopped (Ctrl-Z)
  // Replies that wait until the motor stands (a manual request at a limit,
  // the exit stop).
  std::vector<std::function<void()>> standing_replies_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::uint64_t published_seq_ = 0;
  RepeatFold command_log_;
};

}  // namespace kestrava::rotator
