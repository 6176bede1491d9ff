// Moves to a target through the real service on the simulated rig at its
// realistic speed (6°/s at full duty), and prints per move: the time to the
// arrival line, that time over the ideal (distance / full speed), the final
// error once the motor has stopped, and whether the motor ever reversed.
//
//   bench_move [speed]
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include "support/process.h"

using namespace kestrava::testing;
using Clock = std::chrono::steady_clock;

namespace {

double LastTraceAngle(const std::filesystem::path& file) {
  std::ifstream in(file);
  double ms, angle = NAN;
  int pin, level;
  while (in >> ms >> pin >> level >> angle) {
  }
  return angle;
}

}  // namespace

int main(int argc, char** argv) {
  const double speed = argc > 1 ? std::atof(argv[1]) : 6;
  const double start = 180;
  fmt::print("Moves on the simulated rig at {} °/s full speed, from {}°\n\n", speed, start);
  fmt::print("{:>8} {:>10} {:>10} {:>8} {:>12} {:>9}\n", "move", "arrival s", "ideal s", "ratio",
             "final err °", "reversed");
  bool all_ok = true;
  for (double distance : {5.0, 20.0, 90.0, 180.0}) {
    for (int sign : {+1, -1}) {
      ScratchDir dir;
      PrepareServiceDir(dir);
      auto service = StartService(dir, {{"KESTRAVA_SIM_ANGLE", fmt::format("{}", start)},
                                        {"KESTRAVA_SIM_SPEED", fmt::format("{}", speed)},
                                        {"KESTRAVA_SIM_TRACE", (dir / "trace").string()}});
      if (service.port == 0) {
        fmt::print("service did not start\n");
        return 1;
      }
      const double target = start + sign * distance;
      auto t0 = Clock::now();
      Curl(service.port, fmt::format("/settarget?angle={}", target));
      if (!service.proc->WaitForStderr("✅ Ziel erreicht bei", std::chrono::seconds(120), 1)) {
        fmt::print("{:+8.0f} no arrival\n", sign * distance);
        all_ok = false;
        continue;
      }
      const double arrival = std::chrono::duration<double>(Clock::now() - t0).count();
      service.proc->WaitForStderr("🏁 Bewegung abgeschlossen.", std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double final_angle = LastTraceAngle(dir / "trace");
      const double error = std::fabs(final_angle - target);
      const bool reversed = service.proc->Stderr().find("Richtungswechsel") != std::string::npos;
      const double ideal = distance / speed;
      fmt::print("{:+8.0f} {:10.2f} {:10.2f} {:8.2f} {:12.2f} {:>9}\n", sign * distance, arrival,
                 ideal, arrival / ideal, error, reversed ? "yes" : "no");
      if (error >= 1 || reversed || (distance >= 90 && arrival / ideal > 1.25)) all_ok = false;
    }
  }
  fmt::print("\nGoals (final error < 1°, no reversal, ≤ 1.25 × ideal from 90°): {}\n",
             all_ok ? "met" : "NOT met");
  return 0;
}
