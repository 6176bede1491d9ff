// The whole simulated rig behind one mutex: the mast, the pins and the
// converter's registers. Every device handle works on it.
#pragma once

#include <memory>
#include <mutex>

#include "sim/ads1115.h"
#include "sim/config.h"
#include "sim/mast.h"
#include "sim/pins.h"
#include "sim/trace.h"

namespace kestrava::sim {

struct RigState {
  explicit RigState(RigConfig c);

  // The motor's pull while the pins stay as they are: the rate in degrees
  // per second the mast would turn at without inertia.
  double Pull() const;
  // Whether the brake holds the mast.
  bool Braked() const;
  double AngleAt(Clock::time_point t) const { return mast.AngleAt(t, Pull(), Braked()); }
  // Takes the mast to `t`; before every pin change.
  void Advance(Clock::time_point t) { mast.Advance(t, Pull(), Braked()); }
  // The potentiometer's voltage at `angle`.
  double VoltsAt(double angle) const { return sim::VoltsAt(angle, config.pot, config.reversed_pot); }
  double Ms(Clock::time_point t) const {
    return std::chrono::duration<double, std::milli>(t - born).count();
  }
  // Changes a level, with its trace line and its record.
  void SetLevel(std::uint8_t pin, bool high);
  // "ms pin level angle" into the trace file; async-signal-safe.
  void TraceLine(double ms, std::uint8_t pin, bool high) const;

  // Everything below is guarded by mu.
  mutable std::mutex mu;
  const RigConfig config;
  // The rig's time: the configured clock or the monotonic one.
  Clock::time_point Now() const { return config.clock ? config.clock() : Clock::now(); }
  const Clock::time_point born = Now();
  std::unique_ptr<TraceFile> trace;
  std::unique_ptr<TraceFile> conversions_file;
  Mast mast;
  Pins pins;
  Ads1115Registers adc;
  // The duty of the enable line's last whole PWM period, 0…1, measured
  // from its edges; a line switched on afresh counts as full until a
  // period has been seen.
  double duty = 1;
  Clock::time_point rose{}, fell{};
  bool against_brake = false;  // the bridge drives while the brake holds
  int brake_faults = 0;        // times it started doing so

 private:
  // The levels the trace file ends with.
  void RestoreLevels();
  // Measures the duty on an edge of enable; before the level changes.
  void MeasureDuty(bool high, Clock::time_point now);
  // Notices the bridge starting to drive against the brake; after a change.
  void WatchBrake();
};

}  // namespace kestrava::sim
