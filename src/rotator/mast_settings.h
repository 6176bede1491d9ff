// The mast's settings as the control loop takes them while it runs: the
// park angle, the track band, the lowest duty, the pause before a reversal
// and the brake's times. Each is optional: a change names only what
// changes, so a floor the loop learned (start_duty.h) stays unless the
// operator sets one.
#pragma once

#include <chrono>
#include <optional>

namespace kestrava::rotator {

struct MastSettings {
  std::optional<double> park;        // degrees within the end limits
  std::optional<double> track_band;  // degrees either side of the mast, 0.5…45
  std::optional<int> min_duty;       // percent, 1…100
  std::optional<std::chrono::milliseconds> reverse_delay;  // 0…10 s
  // With a brake: how long it is released before the bridge drives and
  // applied after the mast stands, 0…10 s each.
  struct BrakeTimes {
    std::chrono::milliseconds release;
    std::chrono::milliseconds engage;
  };
  std::optional<BrakeTimes> brake;
};

}  // namespace kestrava::rotator
