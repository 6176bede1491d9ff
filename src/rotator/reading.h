// The loop's one shared conversion: whoever asks while one is in flight
// gets that one, so the watches, the move and every front end share the
// converter. And the self-motion test on the loop's own readings.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "hardware/ads1115.h"
#include "platform/event_loop.h"

namespace kestrava::hardware {
class Calibration;
}

namespace kestrava::rotator {

using Clock = EventLoop::Clock;

// One conversion as the loop shares it.
struct Reading {
  double degrees = 0;
  double volts = 0;
  Error err;
  std::uint64_t seq = 0;      // numbers the conversions, 1 for the first
  Clock::time_point at;       // when it ended
  Clock::time_point sampled;  // when it began: the mast was there then or later
};

class SharedReading {
 public:
  using Reader = std::function<void(const Reading&)>;
  // `ended` sees every conversion before its readers do, `after` runs once
  // they all have.
  SharedReading(EventLoop& loop, hardware::ADS1115& ads, Reader ended, std::function<void()> after);

  // Hands `reader` the next conversion to end: the one in flight, or one
  // started now.
  void Read(Reader reader);
  // The last conversion that ended (seq 0: none yet).
  const Reading& Last() const { return last_; }
  // The last conversion when it worked, ended at most `max_age` ago and no
  // newer one is in flight; else null.
  const Reading* Recent(Clock::duration max_age) const;
  void Close();

 private:
  void Ended();

  EventLoop& loop_;
  hardware::ADS1115& ads_;
  Reader ended_;
  std::function<void()> after_;
  bool converting_ = false;
  std::vector<Reader> readers_;
  Timer timer_;
  Reading last_;
  Clock::time_point started_;
};

// A self-motion is a change of more than 2° the motor did not cause:
// against the loop's last good reading, and only when no run came between.
class SelfMotion {
 public:
  // A good reading; `running` while a run is under way.
  void Note(const Reading& r, bool running);
  // A run began: the next reading is no self-motion.
  void MotorRan() { ran_ = true; }
  // The calibration changed: the last angle on its new scale.
  void Rescale(const hardware::Calibration& cal);

 private:
  double degrees_ = 0;
  double volts_ = 0;
  bool known_ = false;
  bool ran_ = false;
};

}  // namespace kestrava::rotator
