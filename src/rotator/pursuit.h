// What the loop pursues (its Goal): a target, reached by a move of control
// steps; a manual motion, perhaps a dead-man one; or nothing. It decides
// what the motor does once it stands. The target is also what the status
// shows: the last one set, or the angle where a STOP left the mast.
#pragma once

#include <functional>

#include "hardware/direction.h"
#include "platform/event_loop.h"
#include "rotator/rotator.h"

namespace kestrava::rotator {

using hardware::Direction;

class Pursuit {
 public:
  explicit Pursuit(EventLoop& loop) : dead_man_timer_(loop) {}

  Goal goal() const { return goal_; }
  double target() const { return target_; }
  // A target came after the latest STOP.
  bool TargetSinceStop() const { return target_since_stop_; }
  bool Manual() const { return goal_ == Goal::Manual; }
  bool Automatic() const { return goal_ == Goal::Target || goal_ == Goal::Absolute; }

  // A new target (absolute or an azimuth) to pursue.
  void Aim(double degrees, bool absolute);
  // The angle shown as the target without pursuing it (at the start).
  void Show(double degrees) { target_ = degrees; }
  // STOP came: the angle read after it may become the target, unless a
  // target is set meanwhile.
  void StopCame() { target_since_stop_ = false; }
  void TakeStopAngle(double degrees);

  // A manual motion towards `dir` at `duty`; a dead-man one ends by
  // `expired` unless Renewed within a second.
  void Turn(Direction dir, int duty, bool dead_man, std::function<void()> expired);
  // The same dead-man motion asked for again in time.
  bool Renews(Direction dir) const { return Manual() && dead_man_ && manual_dir_ == dir; }
  void Renew(std::function<void()> expired);
  bool DeadMan() const { return Manual() && dead_man_; }
  Direction manual_direction() const { return manual_dir_; }
  int manual_duty() const { return manual_duty_; }

  // Nothing is pursued any more.
  void Drop();
  // A manual motion ends (not a target).
  void DropManual();

  // The move to the target: "Starte Bewegung" logged, "Bewegung
  // abgeschlossen" not yet; ending once the motor stands.
  bool Moving() const { return move_; }
  bool MoveEnding() const { return move_ending_; }
  // A move under way towards a target it still pursues.
  bool Pursuing() const { return move_ && !move_ending_ && Automatic(); }
  void MoveBegins() {
    move_ = true;
    move_ending_ = false;
  }
  void MoveEnds() { move_ending_ = true; }
  void MoveOver() {
    move_ = false;
    move_ending_ = false;
  }

 private:
  Goal goal_ = Goal::None;
  double target_ = 0;
  bool target_since_stop_ = false;
  bool move_ = false;
  bool move_ending_ = false;
  Direction manual_dir_ = Direction::Stop;
  int manual_duty_ = 100;
  bool dead_man_ = false;
  Timer dead_man_timer_;
};

}  // namespace kestrava::rotator
