// Coasting: how far a heavy array turns on after a move decides to stop,
// learned per direction and duty as seconds at the rate of the decision,
// so the next move's soft stop begins that much earlier.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "hardware/coasting.h"
#include "hardware/direction.h"
#include "rotator/coast_store.h"
#include "rotator/reading.h"

namespace kestrava::rotator {

class Coasting {
 public:
  using Read = std::function<void(SharedReading::Reader)>;
  // `read` takes a reading; `standing` tells whether the motor stands.
  Coasting(EventLoop& loop, Read read, std::function<bool()> standing);

  // How long the mast turns on after a stop decided at `duty` driving
  // towards `dir`; 0: not learned yet.
  double Seconds(hardware::Direction dir, int duty) const;
  // A move decided to stop at `r`, turning towards `dir` at `duty` and
  // `rate` degrees per second: what it coasts is measured once it stands.
  void Decided(const Reading& r, hardware::Direction dir, int duty, double rate);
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

  Read read_;
  std::function<bool()> standing_;
  // Seconds at the decision's rate, by direction (left, right) and the duty
  // at the decision; smoothed over the stops.
  std::map<int, double> learned_[2];
  bool on_ = false;
  hardware::Direction dir_ = hardware::Direction::Stop;
  int duty_ = 0;
  double rate_ = 0;  // degrees per second at the decision, towards the target
  double from_ = 0;  // the angle then
  double last_ = 0;
  int readings_ = 0;
  Timer timer_;
  CoastStore store_;  // the estimate on disk
};

}  // namespace kestrava::rotator
