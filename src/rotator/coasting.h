// Coasting: how far a heavy array turns on after a move begins its soft
// stop. The mast follows the motor's pull with a lag: once the stop begins
// it turns on by the pull the ramp down still gives, plus its rate then
// times that lag. The lag is learned per direction from every stop, so the
// next move's soft stop begins that much earlier, whatever its duty. For the
// file (and the operator) each stop is also kept as seconds at the rate of
// the stop, by direction and duty.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "hardware/coasting.h"
#include "hardware/direction.h"
#include "rotator/coast_store.h"
#include "rotator/reading.h"

namespace kestrava::rotator {

class Coasting {
 public:
  using Read = std::function<void(SharedReading::Reader)>;
  // `read` takes a reading; `standing` tells whether the motor stands;
  // `settled` gets the angle the mast came to rest at after a stop
  // (Decided), unless a run began before.
  Coasting(EventLoop& loop, Read read, std::function<bool()> standing,
           std::function<void(double)> settled);

  // How far the mast turns on after a soft stop begun now, turning towards
  // `dir` at `rate` degrees per second, while the ramp down's pull alone
  // would turn it `ramp` degrees; 0: nothing learned yet.
  double Degrees(hardware::Direction dir, double rate, double ramp) const;
  // A soft stop began with the mast at `degrees`, turning towards `dir` at
  // `duty` and `rate`, `ramp` as above: what it coasts is measured once it
  // stands, and learned when `teaches`.
  void Decided(double degrees, hardware::Direction dir, int duty, double rate, double ramp,
               bool teaches);
  // The motor stands: the mast is read until it stands too.
  void MotorStands();
  // A run begins: what the mast coasts is measured only while nothing
  // drives it.
  void Forget();
  void Close() {
    timer_.Cancel();
    store_.Shutdown();
  }
  // What is learned so far.
  hardware::Coasting Learned() const { return {learned_[0], learned_[1]}; }
  // Starts from `learned` (read from `filename`) and keeps each new
  // estimate there.
  void KeepIn(std::string filename, hardware::Coasting learned);

 private:
  void ReadOn();
  void Measure(const Reading& r);
  // A stop's coast on `side` (0 left, 1 right) goes into the estimate.
  void Learn(int side, double coasted);

  Read read_;
  std::function<bool()> standing_;
  std::function<void(double)> settled_;
  // Seconds at the decision's rate, by direction (left, right) and the duty
  // at the decision; smoothed over the stops. What the file keeps.
  std::map<int, double> learned_[2];
  // The lag by direction (left, right), seconds, smoothed over the stops;
  // nullopt: not learned yet.
  std::optional<double> lag_[2];
  bool on_ = false;
  bool teaches_ = false;
  hardware::Direction dir_ = hardware::Direction::Stop;
  int duty_ = 0;
  double rate_ = 0;  // degrees per second at the decision, towards the target
  double ramp_ = 0;  // degrees the ramp down's pull alone gives
  double from_ = 0;  // the angle then
  double last_ = 0;
  int readings_ = 0;
  Timer timer_;
  CoastStore store_;  // the estimate on disk
};

}  // namespace kestrava::rotator
