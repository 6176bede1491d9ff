// Inside the rotator core: the state the loop keeps and the handlers of its
// events. Everything here runs on the loop's thread only, so nothing here
// locks. core.cc holds the readings and the operations that store;
// control.cc the motor's phases and what the loop pursues.
//
// Transitions of the motor (Phase):
//
//   from          event                              to            what happens
//   Idle          Drive(dir, speed)                  Driving       bridge inputs, PWM at duty 0,
//   ramp up Driving       Drive(same dir, speed)             Driving       one ramp towards the
//   latest speed Driving       Drive(other dir)                   RampingDown   "Richtungswechsel"
//   line, soft stop Driving       SoftStop                           RampingDown   soft stop line,
//   ramp down 5 per 80 ms Driving       PWM ended at the limit             Idle          lines low,
//   "Motor gestoppt"; the
//                                                                  move or manual motion ends too
//   RampingDown   PWM ended at the limit             Idle          lines low, "Motor gestoppt"
//   RampingDown   ramp at 0, PWM cycling             Handshake     stop request, 1 s timer
//   RampingDown   ramp at 0, PWM gone                Idle          lines low, "Motor gestoppt"
//   Handshake     PWM took the request               Idle          lines low, "Motor gestoppt"
//   Handshake     1 s without an answer              Idle          "Zwangsstopp", lines low, "Motor
//   gestoppt" RampingDown,  Drive, SoftStop                    (same)        nothing: the soft stop
//   goes on Handshake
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

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hardware/ads1115.h"
#include "hardware/direction.h"
#include "hardware/motor.h"
#include "hardware/pwm.h"
#include "platform/event_loop.h"
#include "platform/repeat_fold.h"
#include "rotator/brake.h"
#include "rotator/coast_store.h"
#include "rotator/start_duty.h"
#include "rotator/rotator.h"
#include "rotator/tracking.h"

namespace kestrava::rotator {

using Clock = EventLoop::Clock;
using hardware::Direction;

// One conversion as the loop shares it.
struct Reading {
  double degrees = 0;
  double volts = 0;
  Error err;
  std::uint64_t seq = 0;     // numbers the conversions, 1 for the first
  Clock::time_point at;      // when it ended
  Clock::time_point sampled; // when it began: the mast was there then or later
};


struct Rotator::Core {
  Core(EventLoop& loop, hardware::Motor& motor, hardware::ADS1115& ads,
       std::function<void(const Snapshot&)> publish, double track_band);

  // --- core.cc: readings, status, the operations that store.
  // Hands `reader` the next conversion to end: the one in flight, or one
  // started now.
  void Read(std::function<void(const Reading&)> reader);
  void ConversionDone();
  AngleStatus NoteStatus(const Reading& r);
  void Publish();

  // --- control.cc: the motor and the goal.
  // A new target (absolute or an azimuth) and its log line; starts the move
  // when nothing else has the motor.
  void StoreTarget(double degrees, bool absolute, const std::string& line);
  // Whether a target may be pursued now: Refused without a valid
  // calibration, or when it lies in a latched guard's direction (seen from
  // `r`).
  Outcome MayPursue(double degrees, bool absolute, const Reading& r) const;
  // Whether the command numbered `seq`, whose reading `r` has just ended,
  // may set a target: not after a STOP that came later, not while the
  // process is being suspended, not on a failed reading, not during a
  // manual motion; then MayPursue.
  Outcome MayTarget(std::uint64_t seq, const Reading& r, double degrees, bool absolute) const;
  // The number of a command the loop takes now.
  std::uint64_t Arrived() { return ++arrivals; }
  // A STOP came after the command numbered `seq`.
  bool Overtaken(std::uint64_t seq) const { return seq < stop_seq; }
  void StopCommand();
  // A guard ends the run: its line, a soft stop, nothing pursued; `latch`
  // refuses automatic motion in the run's direction until the operator acts.
  void GuardStop(const std::string& line, bool latch = false);
  void ClearLatch();
  // A failed reading ends what the loop pursues, once, with its line.
  void ReadingFailed(const Reading& r);
  // The operator's view of what holds the rotator back.
  Hindrance Hindrances() const;
  // Logs a change of the calibration's validity.
  void NoteCalibration();
  void ManualCommand(std::uint64_t seq, Turn turn, ManualKind kind, int duty, Done<Outcome> done);
  // The soft stop for the end of the process or its suspension: ends what
  // is pursued and every command still waiting, `stopped` once the motor
  // stands. While `suspend`, motion commands are refused until Resume.
  void ExitStop(bool suspend, std::function<void()> stopped);
  void Shutdown();

  // The motor's phases.
  void Drive(Direction dir, int speed);
  // The duty of the run, noted for the speed measurement.
  void SetDuty(int d);
  void RampTo(int speed);
  void RampUpStep();
  void SoftStop();
  void RampDownStep();
  void OnPwmEnd(hardware::PwmExit exit);
  // The PWM ended by itself at the end limit ahead: the run is over.
  void EndedAtLimit();
  void HandshakeTimeout();
  void Stopped();

  // The move to the target.
  void StartMove();
  void ScheduleControl(Clock::duration delay);
  void ControlStep();
  void OnControlReading(const Reading& r);
  // Coasting: how long (in seconds at the rate of the stop decision) the
  // mast turns on after a move decides to stop, learned per direction and
  // duty; 0: not yet.
  double CoastSeconds(Direction d, int at_duty) const;
  void CoastRead();
  // The pause before a reversal is over: what is pursued goes on.
  void AfterReverseDelay();
  // Ends the move under way: its end line comes once the motor stands.
  void EndMove();
  void EndMoveIfStanding();

  // --- following.cc: a tracker's positions (tracking.h decides).
  // Refused, and the track ended, when the calibration is not valid or the
  // position lies in a latched guard's direction.
  Outcome TrackPosition(const TrackedPosition& p, const Reading& r);
  tracking::Mast MastFor(const Reading& r) const;
  void Follow(const tracking::Step& step);
  // STOP, a manual motion, another target or a guard ends a track; `why`
  // tells the log.
  void EndTrack(const std::string& why);

  // The watches while a run is under way: a reading after every reading.
  void StartWatch();
  void WatchRead();
  void Judge(const Reading& r);
  // The mast's speed: degrees per second per percent of duty, from this
  // run's readings, else the last run's, else a generous guess.
  double DegreesPerDutySecond() const;
  void NoteMotion(const Reading& r);
  // Hands the PWM the last reading and the rate to predict from.
  void PublishPosition();
  // Whether the mast, at the speed measured, would come to stand past the
  // end limit ahead if a soft stop from `at_duty` began at the next reading.
  bool LimitAhead(const Reading& r, int at_duty) const;
  void OnHoldExpired();

  bool Running() const { return phase != Phase::Idle; }
  bool Stopping() const { return phase == Phase::RampingDown || phase == Phase::Handshake; }

  EventLoop& loop;
  hardware::Motor& motor;
  hardware::ADS1115& ads;
  std::function<void(const Snapshot&)> publish;
  bool closed = false;

  // The shared conversion.
  bool converting = false;
  std::vector<std::function<void(const Reading&)>> readers;
  Timer conversion_timer;
  Reading last;
  Clock::time_point conversion_started;
  // The self-motion test: the angle and voltage of the loop's last good
  // reading, and whether the motor ran since it was taken.
  double current_alt = 0;
  double current_alt_volts = 0;
  bool current_alt_ok = false;
  bool ran_since_alt = false;

  // The order of arrival: the number of the latest command, and of the
  // latest STOP (or exit stop).
  std::uint64_t arrivals = 0;
  std::uint64_t stop_seq = 0;
  bool suspended = false;  // the process is being stopped (Ctrl-Z)

  // The record.
  double target = 0;
  bool target_since_stop = false;  // a target came after the latest STOP
  std::string fault;               // see Snapshot
  Direction latch_dir = Direction::Stop;
  bool latch_both = false;  // the latched guard refuses both directions
  std::string latch_line;
  std::optional<bool> calibrated;  // as last logged

  // The motor.
  Phase phase = Phase::Idle;
  Direction dir = Direction::Stop;  // of the run
  int duty = 0;
  bool ramping = false;
  int ramp_target = 0;
  int ramp_d = 0;  // the ramp's next value
  Timer ramp_timer;
  Timer handshake_timer;
  bool guard_logged = false;  // a guard line was written for this run
  // Replies that wait until the motor stands (a manual request at a limit).
  std::vector<std::function<void()>> on_idle;

  // The goal.
  Goal goal = Goal::None;
  bool move = false;         // "Starte Bewegung" logged, "Bewegung abgeschlossen" not yet
  bool move_ending = false;  // the move ends once the motor stands
  Timer control_timer;
  bool control_reading = false;  // a control step waits for its reading
  Direction manual_dir = Direction::Stop;
  int manual_duty = 100;
  // The lowest duty the motor turns the mast at: no control step or manual
  // motion drives below it.
  int min_duty = kDefaultMinDuty;
  StartDuty start_duty;  // learns the floor when enabled
  // The control step's previous reading: the rate the mast turns at.
  Clock::time_point control_at{};
  double control_degrees = 0;
  // Coasting learned: seconds at the decision's rate, by direction (left,
  // right) and the duty at the decision; smoothed over the stops.
  std::map<int, double> coast[2];
  struct CoastWatch {
    bool on = false;
    Direction dir = Direction::Stop;
    int duty = 0;
    double rate = 0;  // degrees per second at the decision, towards the target
    double from = 0;  // the angle then
    double last = 0;
    int readings = 0;
  } coast_watch;
  Timer coast_timer;
  CoastStore coast_store{loop};  // the estimate on disk
  // The pause with all lines low before driving against the direction of
  // the run that ended last (relay bridges need it); 0: none.
  Clock::duration reverse_delay{};
  Direction last_dir = Direction::Stop;  // of the run that ended last
  Clock::time_point stopped_at{};
  Timer reverse_timer;
  // The mast's brake: released before a run, applied once the mast stands.
  Brake brake{loop, motor};
  bool hold = false;  // the manual motion is a dead-man one
  Timer hold_timer;

  // Following a tracker.
  tracking::Tracker tracker;
  Timer track_timer;  // the silence that ends a track

  // Power commands in their delay.
  std::vector<std::unique_ptr<Timer>> power_timers;
  std::uint64_t published_seq = 0;

  // The limit, stall, wrong-way and bad-angle watch.
  bool watch_reading = false;
  // The speed measurement: the duty's integral over the run (percent times
  // seconds) up to `duty_at`, and the run's recent readings against it.
  double duty_work = 0;
  Clock::time_point duty_at;
  struct Motion {
    Clock::time_point at;  // when the reading was taken
    double degrees;
    double work;  // duty_work then
  };
  std::deque<Motion> motion;
  double run_rate = 0;      // degrees per duty-second measured in this run; 0: not yet
  int duty_cap = 100;       // a move near an end runs at most at this duty
  double learned_rate = 0;  // the same from the last run that measured one
  std::uint64_t judged_seq = 0;  // the last reading judged
  bool stall_window = false;
  double stall_angle = 0;
  Clock::time_point stall_since;
  // The readings of the last 2 s while driving at duty 30 or more.
  struct Seen {
    Clock::time_point at;
    double degrees;
  };
  std::deque<Seen> way;

  // The lines of commands, which clients can repeat at will: identical ones
  // within a second are written once and counted.
  RepeatFold said;
};

}  // namespace kestrava::rotator
