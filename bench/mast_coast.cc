// The heavy array on simulated time: 12°/s at full duty, coasting 4° from
// 30 % duty. Ten moves of 100° from a fresh start (nothing learned), then
// ten more after a restart from the coasting.json the first session wrote.
// Per move: the reading at the stop decision, the duty and rate then, what
// the mast coasted from there and the estimate learned, the final angle, its
// error and the runs the bridge made (a move with a correction shows the
// correction's stop); then how many moves ended within 2° of their target
// without a correction run.
//
//   bench_mast_coast [inertia seconds, default 1.11 (4° from 30 %)]
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "hardware/coasting.h"
#include "support/sim_core.h"

using namespace kestrava;
using namespace kestrava::testing;
using namespace std::chrono_literals;

namespace {

struct Move {
  double target = 0;
  double decided_at = NAN;  // the reading at the stop decision
  int duty = 0;
  double rate = NAN;     // degrees per second then, towards the target
  double coasted = NAN;  // from the decision to standing
  double learned = NAN;  // seconds, after this move
  double final_angle = 0;
  double off = 0;
  int runs = 0;
  bool clean = false;
};

Move MoveTo(SimCore& c, double target) {
  const auto raised = [&] {
    return c.Edges(wiring::kIn1, true).size() + c.Edges(wiring::kIn2, true).size();
  };
  Move m;
  m.target = target;
  const auto runs_before = raised();
  const std::size_t from = c.Lines().size();
  (void)c.Target(target);
  (void)c.Settle();
  c.Run(30s);  // whatever coasts comes to rest, and is measured
  m.final_angle = c.rig().Angle();
  m.off = std::remainder(m.final_angle - target, 360);
  m.runs = static_cast<int>(raised() - runs_before);
  const auto lines = c.Lines();
  const std::regex arrived("✅ Ziel erreicht bei (-?[0-9.]+)°");
  const std::regex coast(
      "📏 Nachlauf (?:links|rechts) bei ([0-9]+)%: (-?[0-9.]+)° \\(([0-9.]+) s, gelernt ([0-9.]+) "
      "s\\)");
  bool reversed = false;
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::smatch s;
    if (std::regex_search(lines[i], s, arrived)) m.decided_at = std::stod(s[1]);
    if (std::regex_search(lines[i], s, coast)) {
      m.duty = std::stoi(s[1]);
      m.coasted = std::stod(s[2]);
      m.rate = m.coasted / std::stod(s[3]);
      m.learned = std::stod(s[4]);
    }
    reversed = reversed || lines[i].starts_with("↩️ Richtungswechsel");
  }
  m.clean = std::fabs(m.off) < 2 && m.runs == 1 && !reversed;
  return m;
}

int Session(const char* name, SimCore& c, const std::vector<double>& targets) {
  fmt::print("{}\n{:>7} {:>9} {:>5} {:>7} {:>8} {:>8} {:>8} {:>7} {:>5} {:>6}\n", name, "target",
             "decided", "duty", "rate", "coasted", "learned", "final", "off", "runs", "clean");
  int clean = 0;
  for (double target : targets) {
    const Move m = MoveTo(c, target);
    clean += m.clean;
    fmt::print("{:7.1f} {:9.2f} {:5} {:7.2f} {:8.2f} {:8.2f} {:8.2f} {:7.2f} {:5} {:>6}\n",
               m.target, m.decided_at, m.duty, m.rate, m.coasted, m.learned, m.final_angle, m.off,
               m.runs, m.clean ? "yes" : "no");
  }
  fmt::print("{}: {} of {} moves of 100° end within 2° without a correction run\n\n", name, clean,
             targets.size());
  return clean;
}

}  // namespace

int main(int argc, char** argv) {
  SimCoreOptions o;
  o.angle = 0;
  o.speed = 12;
  o.inertia = argc > 1 ? std::atof(argv[1]) : 4 / (0.3 * 12);
  fmt::print(
      "Heavy array on simulated time: {} °/s at full duty, time constant {:.2f} s "
      "(coasting {:.1f}° from 30 %)\n\n",
      o.speed, o.inertia, o.inertia * 0.3 * o.speed);
  ScratchDir dir;
  const std::string file = (dir / "coasting.json").string();
  int fresh, restarted;
  {
    SimCore c(o);
    c.core().KeepCoasting(file, hardware::LoadCoasting(file));
    fresh = Session("fresh start (learning)", c, {100, 200, 300, 200, 100, 0, 100, 200, 300, 200});
    c.Run(1s);  // the last write's reply
  }
  o.angle = 200;
  SimCore c(o);
  c.core().KeepCoasting(file, hardware::LoadCoasting(file));
  fmt::print("coasting.json: {}\n", hardware::CoastingText(hardware::LoadCoasting(file)));
  restarted = Session("after a restart from coasting.json", c,
                      {300, 200, 100, 0, 100, 200, 300, 200, 100, 0});
  fmt::print("Figure: fresh {} of 10, after a restart {} of 10 (goal: at least 9 of 10 each)\n",
             fresh, restarted);
  return 0;
}
