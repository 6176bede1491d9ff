// Learning the motor's starting duty: a run that drives at the floor (the
// lowest duty, -min-duty) and has not turned the mast within 1 s steps the
// floor up by 10, never beyond 100. The stall watch stays as it is: when it
// ends a run as blocked, the floor that run raised goes back, so a blocked
// rotor does not leave a floor learned from it. Off unless enabled. The
// loop's thread only.
#pragma once

#include "platform/event_loop.h"

namespace kestrava::rotator {

class StartDuty {
 public:
  using Clock = EventLoop::Clock;

  void Enable(bool on) { on_ = on; }
  // A run begins with the floor `floor`.
  void RunStarted(int floor);
  // A reading while driving at `duty` above a floor of `floor`: the floor
  // from now on (the same, or 10 more with its log line).
  int Note(Clock::time_point at, double degrees, int duty, int floor);
  // The stall watch ended the run: the floor from now on.
  int Stalled(int floor);

 private:
  bool on_ = false;
  bool at_floor_ = false;
  Clock::time_point since_{};
  double angle_ = 0;
  int run_floor_ = 0;  // the floor when the run began
};

}  // namespace kestrava::rotator
