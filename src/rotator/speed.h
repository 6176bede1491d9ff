// The mast's speed as a run measures it: degrees per second per percent of
// duty, from the duty's integral over the run and the readings against it.
#pragma once

#include <deque>

#include "hardware/direction.h"
#include "rotator/reading.h"

namespace kestrava::rotator {

class SpeedMeter {
 public:
  // A run starts at `now` with the duty at 0.
  void Begin(Clock::time_point now);
  // The duty changes from `old_duty` to another at `now`.
  void DutyChanges(int old_duty, Clock::time_point now);
  // A reading during the run, driven at `duty` towards `dir`.
  void Note(const Reading& r, int duty, hardware::Direction dir);
  // The run ended: what it measured is kept for the next run.
  void End();
  // The readings kept are on an old scale.
  void Forget() { motion_.clear(); }

  // This run's measurement, else the last run's, else a generous guess.
  double DegreesPerDutySecond() const;
  // Whether any run measured the speed yet.
  bool Measured() const { return run_rate_ > 0 || learned_rate_ > 0; }
  // The speed measured over readings all at one duty, the longest after
  // the duty was set: a heavy array lags a change of duty, and while it
  // does, the duty's work is no measure of its speed. This run's unless an
  // earlier run held its duty longer (2 s is long enough); else as above.
  double SettledDegreesPerDutySecond() const {
    const Settled& s = Better(run_settled_, settled_) ? run_settled_ : settled_;
    return s.rate > 0 ? s.rate : DegreesPerDutySecond();
  }

 private:
  struct Motion {
    Clock::time_point at;  // when the reading was taken
    double degrees;
    double work;  // duty_work_ then
  };
  // The duty's integral over the run (percent times seconds) up to `duty_at_`.
  double duty_work_ = 0;
  Clock::time_point duty_at_;
  std::deque<Motion> motion_;
  double run_rate_ = 0;      // measured in this run; 0: not yet
  double learned_rate_ = 0;  // the same from the last run that measured one
  struct Settled {
    double rate = 0;
    Clock::duration held{};  // from the duty's change to the first reading
  };
  // Whether `run`'s measurement is to be taken over `kept`.
  static bool Better(const Settled& run, const Settled& kept);
  Settled run_settled_;  // this run's
  Settled settled_;      // kept across runs
};

// The mast's rate towards the target at a control step's reading: the rate
// over the last step, carried on to the reading by how it changed since the
// step before. A heavy array spinning up or slowing down turns faster or
// slower at the end of a step than over it.
class StepRate {
 public:
  // A run begins: nothing measured.
  void Reset() { last_ = {}; }
  // The reading of a step, the run driving towards `dir`; `towards`: the
  // step drives on that way. 0 when nothing is measured yet.
  double Note(const Reading& r, hardware::Direction dir, bool towards);

 private:
  Clock::time_point last_{};  // the last step's reading; {}: none
  double degrees_ = 0;
  double rate_ = 0;  // over the step before that reading; 0: none
  double span_ = 0;  // its length, seconds
};

}  // namespace kestrava::rotator
