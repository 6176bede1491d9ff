// Real satellite passes (tests/passes/passes.txt, computed with skyfield)
// through the control loop on simulated time, as Gpredict sends them: "P az
// el" every second from one connection. Each pass runs from three starts:
// the mast already waiting at the rise point (the tracker pre-positions it
// with the rise azimuth at elevation 0 for 20 s), the mast at park (180°),
// and where the pass before left it (the passes back to back, 5 to 60 s
// apart). Per pass: the motor's starts, the end-limit hits, the aims beyond
// an end limit, the largest swing after the first minute (how much further
// one run turned the mast than the satellite moved meanwhile), and the
// error after the first minute beside the least a mast of this speed
// could have. With KESTRAVA_PASS_STORY set, each pass's own log lines (where
// it was placed and why, what ended it) are printed too; with
// KESTRAVA_PASS_TRACE=NAME, the mast and the satellite every 0.1 s after the
// first minute of the passes whose name holds NAME.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

using rotator::Phase;

constexpr double kSpeed = 6;  // the mast, degrees per second
constexpr double kPark = 180;
// The room a pass's turn must leave beyond the pass for it to count as one
// that holds the pass: the lead and the prediction's error.
constexpr double kHoldMargin = 15;

struct Row {
  double t, az, el;
};

struct Pass {
  std::string name;
  double max_el = 0;
  std::vector<Row> rows;
  // The azimuth unwrapped along the pass, from the rise azimuth.
  std::vector<double> path;
  double Sweep() const { return path.back() - path.front(); }
  bool CrossesNorth() const {
    for (size_t i = 1; i < rows.size(); ++i)
      if (std::fabs(rows[i].az - rows[i - 1].az) > 180) return true;
    return false;
  }
};

std::vector<Pass> LoadPasses() {
  std::ifstream in(std::string(KESTRAVA_SOURCE_DIR) + "/tests/passes/passes.txt");
  EXPECT_TRUE(in) << "no pass table";
  std::vector<Pass> passes;
  std::string line;
  Pass cur;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    std::string head;
    w >> head;
    if (head == "pass") {
      cur = Pass{};
      std::string sense;
      w >> cur.name >> sense >> cur.max_el;
    } else if (head == "end") {
      double a = cur.rows.front().az;
      cur.path.push_back(a);
      for (size_t i = 1; i < cur.rows.size(); ++i) {
        a += std::remainder(cur.rows[i].az - cur.rows[i - 1].az, 360);
        cur.path.push_back(a);
      }
      passes.push_back(cur);
    } else {
      Row r{std::stod(head), 0, 0};
      w >> r.az >> r.el;
      cur.rows.push_back(r);
    }
  }
  return passes;
}

// The least largest error after the first minute that a mast turning at
// `speed` could keep: the smallest band around the path that a motion of
// that speed can stay inside from then on.
double PhysicalBest(const Pass& p, double speed) {
  auto feasible = [&](double e) {
    const int from = std::min<int>(60, static_cast<int>(p.path.size()) - 1);
    double lo = p.path[from] - e, hi = p.path[from] + e;
    for (size_t i = from + 1; i < p.path.size(); ++i) {
      // Ten steps a second, the path straight between its seconds.
      for (int k = 1; k <= 10; ++k) {
        const double a = p.path[i - 1] + (p.path[i] - p.path[i - 1]) * k / 10;
        lo = std::max(lo - speed / 10, a - e);
        hi = std::min(hi + speed / 10, a + e);
        if (lo > hi) return false;
      }
    }
    return true;
  };
  double lo = 0, hi = 180;
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2;
    (feasible(mid) ? hi : lo) = mid;
  }
  return hi;
}

double Apart(double bearing, double angle) {
  return std::fabs(std::remainder(bearing - angle, 360));
}

struct Figures {
  int starts = 0;
  int limit_hits = 0;
  int aims_beyond = 0;
  double largest_swing = 0;              // of the runs begun after the first minute
  double largest_any_swing = 0;          // of all runs
  double mean_error = 0, max_error = 0;  // after the first minute
  double end_angle = 0;
};

// Replays one pass into `c`; `pre` seconds of the rise azimuth at
// elevation 0 come first.
Figures Replay(SimCore& c, const Pass& p, int pre) {
  Figures f;
  const size_t log_from = c.log().Lines().size();
  const std::string peer = "192.0.2.7:40100";
  auto send = [&](double az, double el) {
    c.core().Track(rotator::TrackedPosition{az, el, peer}, [](rotator::Outcome) {});
  };
  for (int s = 0; s < pre; ++s) {
    send(p.rows.front().az, 0);
    c.Run(1s);
  }
  bool running = false;
  double run_from = 0, sat_from = 0;
  bool run_late = false;
  double error_sum = 0;
  int error_n = 0;
  for (size_t i = 0; i < p.rows.size(); ++i) {
    const Row& r = p.rows[i];
    // Below 2° on its way down the end of a pass may go short at an end
    // limit (a swing of a whole turn at rise would cost far more).
    if (r.t >= 60 && r.el >= 2) {
      const double e = Apart(r.az, c.rig().Angle());
      error_sum += e;
      ++error_n;
      f.max_error = std::max(f.max_error, e);
    }
    send(r.az, r.el);
    for (int tenth = 0; tenth < 10; ++tenth) {
      c.Run(100ms);
      const double angle = c.rig().Angle();
      const bool now_running = c.snap().phase != Phase::Idle;
      // Where the satellite is now, along its path.
      const double sat = i + 1 < p.path.size()
                             ? p.path[i] + (p.path[i + 1] - p.path[i]) * (tenth + 1) / 10
                             : p.path[i];
      if (now_running && !running) {
        ++f.starts;
        run_from = angle;
        sat_from = sat;
        run_late = r.t >= 60;
      }
      if (!now_running && running) {
        const double swing = std::fabs(angle - run_from) - std::fabs(sat - sat_from);
        f.largest_any_swing = std::max(f.largest_any_swing, swing);
        if (run_late) f.largest_swing = std::max(f.largest_swing, swing);
      }
      running = now_running;
      if (const char* tr = std::getenv("KESTRAVA_PASS_TRACE");
          tr && p.name.find(tr) != std::string::npos && r.t >= 60)
        std::printf("   %7.1f sat %7.2f mast %7.2f err %5.2f target %7.2f duty %3d\n",
                    r.t + (tenth + 1) / 10.0, sat, angle, angle - sat + 0.0, c.snap().target,
                    c.snap().duty);
    }
  }
  EXPECT_TRUE(c.Settle(60s));
  if (running) {
    const double swing = std::fabs(c.rig().Angle() - run_from);
    f.largest_any_swing = std::max(f.largest_any_swing, swing);
    if (run_late) f.largest_swing = std::max(f.largest_swing, swing);
  }
  for (const std::string& line : c.log().Lines(log_from)) {
    if (std::getenv("KESTRAVA_PASS_STORY") && line.rfind("🛰", 0) == 0)
      std::printf("   %s\n", line.c_str());
    if (line == "🏁 Endanschlag erreicht.") ++f.limit_hits;
    const std::string aim = "🎯 Neuer Zielwinkel: ";
    if (line.rfind(aim, 0) == 0) {
      const double a = std::stod(line.substr(aim.size()));
      if (a < -90 || a > 450) ++f.aims_beyond;
    }
  }
  f.mean_error = error_n ? error_sum / error_n : 0;
  f.end_angle = c.rig().Angle();
  return f;
}

void Print(const char* start, const Pass& p, const Figures& f, double best) {
  std::printf("%-8s %-26s %5.1f %7.1f %6d %5d %5d %7.1f %7.1f %6.2f %6.2f %6.2f %7.1f\n", start,
              p.name.c_str(), p.max_el, p.Sweep(), f.starts, f.limit_hits, f.aims_beyond,
              f.largest_any_swing, f.largest_swing, f.mean_error, f.max_error, best, f.end_angle);
}

void Header() {
  std::printf("%-8s %-26s %5s %7s %6s %5s %5s %7s %7s %6s %6s %6s %7s\n", "start", "pass", "maxel",
              "sweep", "starts", "limit", "aims>", "swing", "late", "err", "max", "best", "end");
}

// Whether a pass from `rise` (an absolute angle) stays inside the end
// limits with room to spare.
bool Holds(double rise, const Pass& p) {
  const double end = rise + p.Sweep();
  return std::min(rise, end) >= -90 + kHoldMargin && std::max(rise, end) <= 450 - kHoldMargin;
}

// What every pass must meet from every start.
void CheckCommon(const Pass& p, const Figures& f, double best) {
  EXPECT_EQ(f.limit_hits, 0);
  EXPECT_EQ(f.aims_beyond, 0);
  // No swing to the other turn once the pass is under way, also close to
  // the zenith, where the sense of a pass shows only late.
  EXPECT_LE(f.largest_swing, 90);
  // Within 5° once the pass is under way where the mast's speed allows it,
  // the pass did not begin with a swing to the other turn (a whole turn
  // takes a minute at 6°/s) and its turn held it to the end. Above 75° the
  // azimuth turns fast.
  const bool held = f.end_angle > -90 + 5 && f.end_angle < 450 - 5;
  if (best <= 1 && p.max_el < 75 && f.largest_any_swing <= 90 && held) {
    EXPECT_LE(f.max_error, 5);
  }
  // Above 75° the azimuth turns about as fast as the mast or faster; the
  // loop looks between the positions there and times its starts. Where the
  // mast's speed can keep such a pass within 1°, within 6° (it waits ahead
  // of the slow rise by its lead); else within 4° of the least error its
  // speed allows (and of 5°): a move slows as it nears its aim, which the
  // least error does not know.
  if (f.largest_any_swing <= 90 && held) {
    if (best <= 1) {
      EXPECT_LE(f.max_error, 6);
    }
    EXPECT_LE(f.max_error, std::max(5.0, best) + 4);
  }
  // As few starts as the north pass of 120° takes (15), for the azimuth
  // the pass sweeps, and one to get there.
  EXPECT_LE(f.starts, std::ceil(15 * std::fabs(p.Sweep()) / 120) + 1);
}

class Passes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { passes_ = new std::vector<Pass>(LoadPasses()); }
  static void TearDownTestSuite() {
    delete passes_;
    passes_ = nullptr;
  }
  static std::vector<Pass>* passes_;
};
std::vector<Pass>* Passes::passes_ = nullptr;

TEST_F(Passes, MastWaitingAtTheRisePoint) {
  ASSERT_FALSE(passes_->empty());
  Header();
  for (const Pass& p : *passes_) {
    SCOPED_TRACE(p.name);
    const double rise = p.rows.front().az;
    SimCore c({.angle = rise, .speed = kSpeed});
    const Figures f = Replay(c, p, 20);
    const double best = PhysicalBest(p, kSpeed);
    Print("rise", p, f, best);
    CheckCommon(p, f, best);
    // On a turn that holds the pass the mast never swings.
    if (Holds(rise, p)) {
      EXPECT_LE(f.largest_any_swing, 20);
    }
  }
}

TEST_F(Passes, MastAtPark) {
  Header();
  for (const Pass& p : *passes_) {
    SCOPED_TRACE(p.name);
    SimCore c({.angle = kPark, .speed = kSpeed});
    const Figures f = Replay(c, p, 0);
    const double best = PhysicalBest(p, kSpeed);
    Print("park", p, f, best);
    CheckCommon(p, f, best);
  }
}

// One after the other, 5, 15, 30 and 60 s apart: each starts where the one
// before left the mast.
TEST_F(Passes, BackToBack) {
  Header();
  SimCore c({.angle = kPark, .speed = kSpeed});
  const int gaps[] = {5, 15, 30, 60};
  for (size_t i = 0; i < passes_->size(); ++i) {
    const Pass& p = (*passes_)[i];
    SCOPED_TRACE(p.name);
    if (i > 0) c.Run(std::chrono::seconds(gaps[i % 4]));
    const Figures f = Replay(c, p, 0);
    const double best = PhysicalBest(p, kSpeed);
    Print("previous", p, f, best);
    CheckCommon(p, f, best);
  }
}

}  // namespace
}  // namespace kestrava::testing
