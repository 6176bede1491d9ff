/*
 * Keeps the goal, the shown target and the dead-man timer as plain state; nothing here drives the
 * motor or ends a move, so callers do that themselves.
 */
#include "rotator/pursuit.h"

#include "rotator/rules.h"

namespace kestrava::rotator {

void Pursuit::Aim(double degrees, bool absolute) {
  target_ = degrees;
  target_since_stop_ = true;
  goal_ = absolute ? Goal::Absolute : Goal::Target;
}

void Pursuit::TakeStopAngle(double degrees) {
  // An Aim since StopCame has set the flag, so a late stop reading cannot overwrite the newer
  // target.
  if (!target_since_stop_) target_ = degrees;
}

void Pursuit::Turn(Direction dir, int duty, bool dead_man, std::function<void()> expired) {
  goal_ = Goal::Manual;
  manual_dir_ = dir;
  manual_duty_ = duty;
  dead_man_ = dead_man;
  if (dead_man) {
    dead_man_timer_.After(kDeadManLimit, std::move(expired));
  } else {
    dead_man_timer_.Cancel();
  }
}

void Pursuit::Renew(std::function<void()> expired) {
  dead_man_timer_.After(kDeadManLimit, std::move(expired));
}

void Pursuit::Drop() {
  // target_ stays, so the status still shows it.
  goal_ = Goal::None;
  dead_man_ = false;
  dead_man_timer_.Cancel();
}

void Pursuit::DropManual() {
  if (goal_ == Goal::Manual) goal_ = Goal::None;
  dead_man_ = false;
  dead_man_timer_.Cancel();
}

}  // namespace kestrava::rotator
