// The watches over a run: the end limit ahead, a bad angle, a stalled rotor
// and one turning the wrong way. They judge each reading of a run and say
// what must happen; the loop acts on the verdict.
#pragma once

#include <deque>
#include <string>

#include "hardware/direction.h"
#include "rotator/reading.h"
#include "rotator/rotator.h"

namespace kestrava::rotator {

class Drive;

// A run as the watches see it.
struct Run {
  const Drive& drive;
  bool dead_man;    // the operator holds a dead-man motion
  bool moving;      // a move to a target is under way (not ending)
  bool calibrated;  // a valid calibration steers the motions
};

struct Verdict {
  enum Kind {
    None,
    BadAngle,   // an angle that is none, or a calibration that stopped being one
    SlowDown,   // a move near an end: on at `duty`, from which it stops in time
    LimitStop,  // the soft stop now, or the mast stands past the end limit
    WrongWay,   // turning against the direction driven: latch both ways
    Stall,      // not turning: latch the run's direction
  };
  Kind kind = None;
  int duty = 0;  // SlowDown
};

class Watches {
 public:
  explicit Watches(EventLoop& loop) : loop_(loop) {}

  // Forgets the readings kept (the run ended or began, or they are on an
  // old scale).
  void Reset();
  // A run begins: no guard line written for it yet.
  void BeginRun();
  // The first guard line of a run is written, and only that: true once.
  bool FirstLine();

  // A reading during `run`.
  Verdict Check(const Reading& r, const Run& run);

  // Whether the mast, at the speed measured, would come to stand past the
  // end limit ahead if a soft stop from `at_duty` began at the next reading.
  bool LimitAhead(const Reading& r, const Drive& drive, int at_duty) const;

 private:
  EventLoop& loop_;
  bool guard_logged_ = false;     // a guard line was written for this run
  std::uint64_t judged_seq_ = 0;  // the last reading judged
  bool stall_window_ = false;
  double stall_angle_ = 0;
  Clock::time_point stall_since_;
  // The readings of the last 2 s while driving at duty 30 or more.
  struct Seen {
    Clock::time_point at;
    double degrees;
  };
  std::deque<Seen> recent_;
};

}  // namespace kestrava::rotator
