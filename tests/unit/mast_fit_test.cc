// Moves on simulated time over rigs that are not ideal: a heavy array that
// coasts, a motor with a starting duty, a potentiometer off at mid-range.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

const std::string kReverse = "↩️ Richtungswechsel erkannt → StopSoft()";
const std::string kStarted = "🚀 Starte Bewegung zum Zielwinkel ...";

// Ten moves of 100° each on a rig; how many end within 2° of the target
// without a correction run (a reversal or a second run).
struct Tally {
  int clean = 0;
  std::vector<double> misses;  // where the others ended, off the target
};

Tally TenMovesOf100(SimCoreOptions o) {
  o.angle = 0;
  SimCore c(o);
  const double targets[] = {100, 200, 300, 200, 100, 0, 100, 200, 300, 200};
  Tally t;
  for (double target : targets) {
    const auto runs_before = c.Edges(wiring::kIn1, true).size() + c.Edges(wiring::kIn2, true).size();
    const int reversals_before = c.Count(kReverse);
    EXPECT_FALSE(c.Target(target));
    EXPECT_TRUE(c.Settle());
    c.Run(std::chrono::seconds(20));  // everything that coasts stands
    const auto runs = c.Edges(wiring::kIn1, true).size() + c.Edges(wiring::kIn2, true).size() - runs_before;
    const double off = c.rig().Angle() - target;
    if (std::fabs(off) < 2 && runs == 1 && c.Count(kReverse) == reversals_before) {
      ++t.clean;
    } else {
      t.misses.push_back(off);
    }
  }
  return t;
}

TEST(MastFit, HeavyArrayTenMovesOf100) {
  // 6°/s at full duty, coasting 4° from it.
  for (double speed : {6.0, 12.0, 30.0}) {
  for (double coast : {1.0, 2.0, 4.0}) {
  SimCoreOptions o;
  o.speed = speed;
  o.inertia = coast / (0.3 * speed);
  const Tally t = TenMovesOf100(o);
  std::string misses;
  for (double m : t.misses) misses += " " + std::to_string(m);
  std::printf("heavy array speed %g coast %g: %d of 10 moves of 100° clean; off:%s\n", speed, coast, t.clean, misses.c_str());
  }}
}

}  // namespace
}  // namespace kestrava::testing
