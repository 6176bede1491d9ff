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
// Guards of the loop: automatic motion (a target, a locator, the network
// protocol's positions and park) needs a valid calibration; a stalled rotor
// or one turning the wrong way stops softly and latches its direction, in
// which automatic motion is refused until STOP, a manual motion or a new
// calibration; a failed reading ends whatever the loop pursued.
//
// What the loop pursues (Goal) decides what happens once the motor is Idle:
// a target starts (or continues) the move, a manual motion begins its run,
// none leaves the motor standing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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
  std::uint64_t seq = 0;  // numbers the conversions, 1 for the first
  Clock::time_point at;   // when it ended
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
  // calibration, or when it lies in a latched guard's direction.
  Outcome MayPursue(double degrees, bool absolute) const;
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
  void ManualCommand(Turn turn, ManualKind kind, int duty, Done<Outcome> done);
  void ExitStop(std::function<void()> stopped);
  void Shutdown();

  // The motor's phases.
  void Drive(Direction dir, int speed);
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

  // The watches while a run is under way.
  void StartWatch();
  void WatchStep();
  void Judge(const Reading& r);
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
  // The self-motion test: the angle of the loop's last good reading, and
  // whether the motor ran since it was taken.
  double current_alt = 0;
  bool current_alt_ok = false;
  bool ran_since_alt = false;
  double curr_voltage = 0;

  // The record.
  double target = 0;
  double dist = 0;
  bool target_since_stop = false;  // a target came after the latest STOP
  std::string fault;               // see Snapshot
  Direction latch_dir = Direction::Stop;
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
  bool hold = false;  // the manual motion is a dead-man one
  Timer hold_timer;

  // Following a tracker.
  tracking::Tracker tracker;
  Timer track_timer;  // the silence that ends a track

  // Power commands in their delay.
  std::vector<std::unique_ptr<Timer>> power_timers;
  std::uint64_t published_seq = 0;

  // The limit, stall, wrong-way and bad-angle watch.
  Timer watch_timer;
  bool watch_reading = false;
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
