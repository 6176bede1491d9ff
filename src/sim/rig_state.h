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

  // The mast's rate in degrees per second while the pins stay as they are.
  double Rate() const;
  double AngleAt(Clock::time_point t) const { return mast.AngleAt(t, Rate()); }
  // Takes the mast to `t`; before every pin change.
  void Advance(Clock::time_point t) { mast.Advance(t, Rate()); }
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

 private:
  // The levels the trace file ends with.
  void RestoreLevels();
};

}  // namespace kestrava::sim
