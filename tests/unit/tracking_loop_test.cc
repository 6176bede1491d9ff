// Satellite passes through the control loop on simulated time, as a tracker
// sends them (a position every second, Gpredict's way): how often the motor
// starts, how far the mast strays from the satellite, whether it ever
// reverses or swings round mid-pass. A ten-minute pass runs in a moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

using rotator::Phase;

// A pass over a flat earth: the satellite crosses the sky on a straight
// line at constant speed, its azimuth sweeping `half` degrees either side
// of `middle` (clockwise when `sense` is 1) in `seconds`, fastest at the
// middle. The bearings come with two decimals, as Gpredict sends them.
struct Pass {
  double middle, half, seconds;
  int sense = 1;
  double Azimuth(double t) const {
    const double x = (2 * t / seconds - 1) * std::tan(half * M_PI / 180);
    double az = middle + sense * std::atan(x) * 180 / M_PI;
    az = std::fmod(az + 360, 360);
    return std::round(az * 100) / 100;
  }
};

// The mast's figures over one pass; "late" ones count after its first minute.
struct Figures {
  int starts = 0;
  // A late run the other way than the late run before it, or a late
  // Richtungswechsel; the first runs, to where the pass starts, may go
  // either way.
  int reversals = 0;
  double mean_error = 0, max_error = 0;  // degrees, late
  double largest_late_swing = 0;         // degrees one run covered, of the runs begun late
  double end_angle = 0;
};

// How far apart a bearing and an absolute angle are, as compass bearings.
double Apart(double bearing, double angle) {
  return std::fabs(std::remainder(bearing - angle, 360));
}

Figures Replay(SimCore& c, const Pass& pass) {
  Figures f;
  // The first position goes at once to the equivalent nearest the mast;
  // the second shows where the pass travels and may turn that first run
  // round: reversals count from the first minute on.
  int reverse_lines = 0;
  double error_sum = 0;
  int error_n = 0;
  bool running = false;
  double run_from = 0, run_dir = 0, last_dir = 0;  // of late runs
  bool run_late = false;
  for (int s = 0; s <= static_cast<int>(pass.seconds); ++s) {
    if (s == 60) reverse_lines = c.Count("↩️ Richtungswechsel erkannt → StopSoft()");
    const double az = pass.Azimuth(s);
    c.core().Track(az, [](rotator::Outcome) {});
    for (int tenth = 0; tenth < 10; ++tenth) {
      c.Run(100ms);
      const double angle = c.rig().Angle();
      const bool now_running = c.snap().phase != Phase::Idle;
      if (now_running && !running) {
        ++f.starts;
        run_from = angle;
        run_dir = 0;
        run_late = s >= 60;
      }
      if (now_running && run_dir == 0 && std::fabs(angle - run_from) > 0.2) {
        run_dir = angle > run_from ? 1 : -1;
        if (run_late) {
          if (last_dir != 0 && run_dir != last_dir) ++f.reversals;
          last_dir = run_dir;
        }
      }
      if (!now_running && running && run_late) {
        f.largest_late_swing = std::max(f.largest_late_swing, std::fabs(angle - run_from));
      }
      running = now_running;
    }
    // Read as the tracker reads it, once a second after its position.
    if (s >= 60) {
      const double e = Apart(az, c.rig().Angle());
      error_sum += e;
      ++error_n;
      f.max_error = std::max(f.max_error, e);
    }
  }
  EXPECT_TRUE(c.Settle(30s));
  f.reversals += c.Count("↩️ Richtungswechsel erkannt → StopSoft()") - reverse_lines;
  f.mean_error = error_n ? error_sum / error_n : 0;
  f.end_angle = c.rig().Angle();
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf(
      "%s: %d starts, %d reversals, error mean %.2f° max %.2f°, largest late swing %.1f°, "
      "end %.1f°\n",
      name, f.starts, f.reversals, f.mean_error, f.max_error, f.largest_late_swing, f.end_angle);
}

const Pass kNorth{0, 60, 600};          // 300° → 0° → 60°
const Pass kSouth{180, 80, 660};        // 100° → 180° → 260°
const Pass kEast{90, 60, 600};          // 30° → 90° → 150°
const Pass kNorthBack{0, 60, 600, -1};  // 60° → 0° → 300°

// Over north from a mast at rest elsewhere: it goes to the turn that keeps
// the whole pass clear of the end stop before the pass gets going, then
// follows in few starts, none of them back.
TEST(TrackingLoop, PassOverNorth) {
  SimCore c({.angle = 180, .speed = 6});
  const Figures f = Replay(c, kNorth);
  Print("north", f);
  EXPECT_LE(f.starts, 15);
  EXPECT_EQ(f.reversals, 0);
  EXPECT_LE(f.max_error, 5);
  EXPECT_LE(f.largest_late_swing, 90);
  EXPECT_NEAR(f.end_angle, 60, 6);  // on the first turn: −60…60 was the track
}

// The same pass the other way round lives on the turn above.
TEST(TrackingLoop, PassOverNorthAnticlockwise) {
  SimCore c({.angle = 180, .speed = 6});
  const Figures f = Replay(c, kNorthBack);
  Print("north anticlockwise", f);
  EXPECT_LE(f.starts, 15);
  EXPECT_EQ(f.reversals, 0);
  EXPECT_LE(f.max_error, 5);
  EXPECT_NEAR(f.end_angle, 300, 6);  // 420 → 360 → 300 on the turn above
}

// A pass east a minute after one over north ended: a new track, on the
// first turn, with no swing once it is under way.
TEST(TrackingLoop, PassEastAfterPassOverNorth) {
  SimCore c({.angle = 180, .speed = 6});
  Replay(c, kNorth);
  c.Run(60s);
  const Figures f = Replay(c, kEast);
  Print("east after north", f);
  EXPECT_EQ(f.reversals, 0);
  EXPECT_LE(f.largest_late_swing, 90);
  EXPECT_LE(f.max_error, 5);
  EXPECT_NEAR(f.end_angle, 150, 6);
}

// Over south, the fastest of the three in the middle.
TEST(TrackingLoop, PassOverSouth) {
  SimCore c({.angle = 180, .speed = 6});
  const Figures f = Replay(c, kSouth);
  Print("south", f);
  EXPECT_EQ(f.reversals, 0);
  EXPECT_LE(f.largest_late_swing, 90);
  EXPECT_LE(f.max_error, 6);
  EXPECT_NEAR(f.end_angle, 260, 8);
}

// A position 2.5° from the standing mast is inside the band while the track
// lasts; once STOP, a page's target or 10 s of silence has ended the track
// it is an ordinary target again, which the mast turns to.
TEST(TrackingLoop, WhatEndsATrack) {
  struct Case {
    const char* what;
    std::function<void(SimCore&)> event;
    bool turns;
  } cases[] = {
      {"the track goes on", [](SimCore&) {}, false},
      {"8 s without a position: still a track", [](SimCore& c) { c.Run(7s); }, false},
      {"10 s without a position", [](SimCore& c) { c.Run(11s); }, true},
      {"STOP", [](SimCore& c) { c.Stop(); }, true},
      {"a page's target", [](SimCore& c) { c.Target(150); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SimCore c({.angle = 150, .speed = 6});
    for (int s = 0; s < 5; ++s) {
      c.core().Track(150, [](rotator::Outcome) {});
      c.Run(1s);
    }
    ASSERT_TRUE(c.Settle());
    k.event(c);
    c.core().Track(152.5, [](rotator::Outcome) {});
    c.Run(1s);
    ASSERT_TRUE(c.Settle());
    if (k.turns) {
      EXPECT_NEAR(c.rig().Angle(), 152.5, 2);
      EXPECT_GT(c.rig().Angle(), 150.3);
    } else {
      EXPECT_NEAR(c.rig().Angle(), 150, 0.1);
    }
  }
}


// A track belongs to its connection: a position from another one (a
// logging program pointing once during a pass) ends it with one line that
// names both, and is a lone target, which the mast turns to at once.
TEST(TrackingLoop, AnotherConnectionEndsTheTrack) {
  SimCore c({.angle = 150, .speed = 6});
  auto send = [&](double az, const char* peer) {
    c.core().Track(rotator::TrackedPosition{az, 0, peer}, [](rotator::Outcome) {});
  };
  for (int s = 0; s < 8; ++s) {
    send(150 + 0.5 * s, "10.0.0.2:50000");
    c.Run(1s);
  }
  const size_t before = c.log().Lines().size();
  send(100, "10.0.0.9:41000");
  ASSERT_TRUE(c.RunUntil([&] { return c.snap().phase == Phase::Driving; }, 1s));
  c.Run(1s);
  int ended = 0;
  for (const std::string& line : c.log().Lines(before)) {
    if (line == "🛰️ Überflug (10.0.0.2:50000) beendet: Position von 10.0.0.9:41000") ++ended;
  }
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE(c.Settle());
  EXPECT_NEAR(c.rig().Angle(), 100, 2);
  EXPECT_EQ(c.snap().target, 100);
}

// A lone position, after a silence too, turns the mast at once: no wait
// for a second one.
TEST(TrackingLoop, ALonePositionTurnsAtOnce) {
  for (bool after_track : {false, true}) {
    SCOPED_TRACE(after_track);
    SimCore c({.angle = 100, .speed = 6});
    if (after_track) {
      for (int s = 0; s < 5; ++s) {
        c.core().Track(100 + 0.3 * s, [](rotator::Outcome) {});
        c.Run(1s);
      }
      c.Run(30s);
    }
    c.core().Track(300, [](rotator::Outcome) {});
    EXPECT_TRUE(c.RunUntil([&] { return c.snap().phase == Phase::Driving; }, 500ms));
    ASSERT_TRUE(c.Settle());
    EXPECT_NEAR(c.rig().Angle(), -60, 2);  // nearer than 300
  }
}

// The log tells a pass's story: where it was placed and why, and why it
// ended.
TEST(TrackingLoop, TheLogTellsThePass) {
  struct Case {
    const char* what;
    std::function<void(SimCore&)> event;
    const char* end;
  } cases[] = {
      {"STOP", [](SimCore& c) { c.Stop(); }, "🛰️ Überflug (Client) beendet: STOP"},
      {"silence", [](SimCore& c) { c.Run(11s); }, "🛰️ Überflug (Client) beendet: 10 s ohne Position"},
      {"a page's target", [](SimCore& c) { c.Target(20); },
       "🛰️ Überflug (Client) beendet: neues Ziel"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SimCore c({.angle = 180, .speed = 6});
    for (int s = 0; s < 5; ++s) {
      c.core().Track(300 + 0.5 * s, [](rotator::Outcome) {});
      c.Run(1s);
    }
    EXPECT_EQ(c.Count("🛰️ Überflug (Client) ohne Elevation: ab -59.0° im Uhrzeigersinn, die Umdrehung "
                      "am Mast reicht nicht (149° bis zum Endanschlag) – Schwenk jetzt, solange der "
                      "Satellit tief steht"),
              1);
    k.event(c);
    c.Run(100ms);
    EXPECT_EQ(c.Count(k.end), 1);
  }
}

// Where a pass turns faster than half the band a second, the loop starts
// the mast between the positions, when the pass (as its rate predicts)
// leaves the band, rather than at the next position. STOP, a manual
// motion, a page's target and a reading that is no angle, coming after
// the position, cancel the start it planned: nothing starts before the
// next position.
TEST(TrackingLoop, StartsBetweenPositionsUnlessOvertaken) {
  // 1.6°/s from 100°, a position every second; the mast waits at 100°.
  auto send = [](SimCore& c, int s) {
    c.core().Track(rotator::TrackedPosition{100 + 1.6 * s, 0, "Gpredict"},
                   [](rotator::Outcome) {});
  };
  // The position after which the mast starts between positions (up to it
  // the scenario is the same every time), and the conversions read until
  // just after it.
  int planned = -1;
  int conversions = 0;
  {
    SimCore c({.angle = 100, .speed = 6});
    bool running = false;
    for (int s = 0; s < 30 && planned < 0; ++s) {
      send(c, s);
      c.Run(10ms);
      conversions = static_cast<int>(c.snap().conversions);
      // A start within 200 ms of the position is the position's.
      for (int k = 0; k < 20; ++k) {
        c.Run(k == 0 ? 40ms : 50ms);
        const bool now = c.snap().phase != Phase::Idle;
        if (now && !running && k >= 4) planned = s;
        running = now;
      }
    }
  }
  ASSERT_GE(planned, 0) << "no start between positions";
  struct Case {
    const char* what;
    std::function<void(SimCore&)> event;
    bool reading_fails = false;
  } cases[] = {
      {"STOP", [](SimCore& c) { c.Stop(); }},
      {"a manual motion", [](SimCore& c) { c.Manual(rotator::Turn::Left); }},
      {"a page's target", [](SimCore& c) { c.Target(20); }},
      {"a reading that fails", [](SimCore&) {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SimCoreOptions o{.angle = 100, .speed = 6};
    if (k.reading_fails) {
      o.i2c = sim::RigConfig::I2C::FailAfter;
      o.fail_after = conversions;
    }
    SimCore c(o);
    for (int s = 0; s < planned; ++s) {
      send(c, s);
      c.Run(1s);
    }
    send(c, planned);
    c.Run(10ms);
    k.event(c);
    const size_t before = c.log().Lines().size();
    c.Run(990ms);
    for (const std::string& line : c.log().Lines(before)) {
      EXPECT_EQ(line.rfind("🎯 Neuer Zielwinkel", 0), std::string::npos) << line;
    }
    if (k.reading_fails) {
      EXPECT_EQ(c.snap().phase, Phase::Idle);
    }
  }
}

}  // namespace
}  // namespace kestrava::testing
