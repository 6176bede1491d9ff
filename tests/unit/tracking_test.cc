// Where a tracker's position sends the mast, as a pure computation: the
// equivalent angle a bearing goes to, lone targets and their repeats, where
// a track is placed (and the orbit that predicts its sweep), what ends it,
// and when the band lets the mast start.
#include "rotator/tracking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <optional>
#include <vector>

namespace kestrava::rotator::tracking {
namespace {

using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Clock::time_point kT0 = Clock::time_point() + 1000s;

TEST(NearestEquivalent, BearingsGoToTheEquivalentNearestTheMast) {
  struct AngleCase {
    double azimuth, current, angle;
  };
  const AngleCase cases[] = {
      // A pass across north: 359 then 1 is a turn of 2°, either way round.
      {359, 180, 359},
      {1, 359, 361},
      {359, 1, -1},
      {60, 412, 420},
      {180, 0, 180},  // no other equivalent inside the range
      {270, 0, -90},
      {0, 400, 360},
      {360, 400, 360},
      {360, 10, 0},
      {360, -50, 0},
      // Ties and an unknown angle take the first turn.
      {0, 180, 0},
      {90, 270, 90},
      {1, kNaN, 1},
      {360, kNaN, 0},
      // Outside 0…360 an azimuth is an absolute angle.
      {-45, 300, -45},
      {-0.5, 300, -0.5},
      {400, 0, 400},
      {360.5, 0, 360.5},
  };
  for (const AngleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.azimuth << " at " << c.current);
    EXPECT_EQ(NearestEquivalent(c.azimuth, c.current), c.angle);
  }
}

// One position alone (a logging program pointing the antenna): at once to
// the equivalent nearest the mast; a repeat of the target under way
// changes nothing.
TEST(Tracker, LoneTargetsAndTheirRepeats) {
  struct LoneCase {
    double azimuth, current, target;
    bool pursuing;
    double angle;
    bool repeat;
  };
  const LoneCase cases[] = {
      {100.5, 50, 100, true, 100.5, true},  // a move to 100 is under way
      {101.9, 50, 100, true, 101.9, true},
      {102, 50, 100, true, 102, false},       // 2° from the target is a new one
      {100.5, 50, 100, false, 100.5, false},  // nothing pursues 100, the mast is far
      {100.5, 99, 100, false, 100.5, true},   // the mast is there already
      {100.5, 98, 100, false, 100.5, false},
      {1, 359, 361, true, 361, true},  // compared after placing the bearing
      {1, 359, 1, false, 361, false},
      {40, 400, 400, false, 400, true},  // the mast stays on its turn
      {300, -50, 0, false, -60, false},
      {300, 180, 0, false, 300, false},
      {100, kNaN, 100, false, 100, false},
      {-45, 300, 0, false, -45, false},  // absolute
  };
  for (const LoneCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.azimuth << " at " << c.current << " to " << c.target);
    Tracker t;
    const Mast mast{c.current, c.pursuing, c.target};
    const Step s = t.Position(c.azimuth, 0, "a", kT0, mast);
    EXPECT_FALSE(s.tracking);
    EXPECT_EQ(s.angle, c.angle);
    EXPECT_EQ(s.aim.has_value(), !c.repeat);
    if (s.aim) {
      EXPECT_EQ(*s.aim, c.angle);
    }
    EXPECT_TRUE(s.story.empty());
  }
}

struct Sent {
  double azimuth, elevation;
};

// A track: positions one second apart from one client, fed in order. The
// mast stands where it is told and nothing is pursued.
std::vector<Step> Feed(Tracker& t, const std::vector<Sent>& sent, double mast,
                       Clock::time_point start = kT0, const std::string& peer = "a") {
  std::vector<Step> steps;
  for (size_t i = 0; i < sent.size(); ++i) {
    steps.push_back(t.Position(sent[i].azimuth, sent[i].elevation, peer, start + i * 1s,
                               Mast{mast, false, mast}));
  }
  return steps;
}

std::vector<Sent> NoElevation(const std::vector<double>& azimuths) {
  std::vector<Sent> sent;
  for (double a : azimuths) sent.push_back({a, 0});
  return sent;
}

// Where a track lives without elevations: the first position goes to the
// equivalent nearest the mast, and once the positions move the pass wants
// 180° ahead, on the turn nearest the mast that has it; during the track
// each position goes to the equivalent nearest the last, across north too.
TEST(Tracker, PlacesATrackWithoutElevations) {
  struct PlaceCase {
    const char* pass;
    std::vector<double> azimuths;
    double mast;
    std::vector<double> angles;  // where each position was placed
  } cases[] = {
      {"over north, clockwise: onto the turn below", {300, 300.1, 300.2}, 180, {300, 300.1, -59.8}},
      {"over north, anticlockwise: onto the turn above", {60, 59.9, 59.8}, 180, {60, 59.9, 419.8}},
      {"the mast below: stays there", {300, 300.1, 300.2}, -40, {-60, -59.9, -59.8}},
      {"room enough ahead: stays", {250, 250.1, 250.2}, 180, {250, 250.1, 250.2}},
      {"room enough ahead, anticlockwise", {100, 99.9}, 180, {100, 99.9}},
      {"east after the overlap: the first turn", {30, 30.1, 30.2}, 416.7, {390, 390.1, 30.2}},
      {"across north, clockwise", {350, 351, 352, 356, 0, 1}, 180, {350, 351, -8, -4, 0, 1}},
      {"across north, anticlockwise", {10, 9, 5, 1, 357}, 180, {10, 9, 365, 361, 357}},
      {"absolute angles stay as sent", {-3, -2.9, 0, 1}, 180, {-3, -2.9, 0, 1}},
      {"absolute, even close to the end stop", {445, 445.1, 445.2}, 180, {445, 445.1, 445.2}},
      {"a client's own overlap", {400, 400.1, 40.2}, 180, {400, 400.1, 400.2}},
      // The rise point held before the pass: nearest the mast until the
      // positions move; then the pass is placed. Without elevations two
      // positions are no pass yet: the second goes where a lone one would.
      {"held rise point", {300, 300, 300, 300.1, 300.2}, 180, {300, 300, 300, 300.1, -59.8}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.pass);
    Tracker t;
    const std::vector<Step> steps = Feed(t, NoElevation(c.azimuths), c.mast);
    ASSERT_EQ(steps.size(), c.angles.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(steps[i].angle, c.angles[i], 1e-9);
      EXPECT_EQ(steps[i].tracking, i > 0);
    }
  }
}

// The rows of a pass of the committed table (time, azimuth, elevation).
std::vector<Sent> RealPass(const std::string& wanted) {
  std::ifstream in(std::string(KESTRAVA_SOURCE_DIR) + "/tests/passes/passes.txt");
  std::string line, name;
  std::vector<Sent> rows;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string head;
    w >> head;
    if (head == "pass") {
      w >> name;
    } else if (head == "end") {
      if (name == wanted) return rows;
    } else if (name == wanted && !head.empty() && head[0] != '#') {
      Sent s{};
      w >> s.azimuth >> s.elevation;
      rows.push_back(s);
    }
  }
  ADD_FAILURE() << "no pass " << wanted;
  return rows;
}

// A real pass as Gpredict sends it, with elevations, waiting at the rise
// point first: the mast stays where it waits, and the pass is placed on
// that turn when it can hold the rest of the pass, else at once on the
// other; the log is told where and why.
TEST(Tracker, PlacesAPassByItsPredictedSweep) {
  // 8.3° anticlockwise over north to 225.8°: 142.5° of azimuth, which the
  // turn from 8.3 (98.3° before the end stop) cannot hold.
  const std::vector<Sent> pass = RealPass("METEOR-20250314T100954");
  ASSERT_GT(pass.size(), 30u);
  struct Case {
    const char* what;
    double mast;   // where the mast waits: an equivalent of the rise point
    double start;  // where the pass is placed
    const char* why;
  } cases[] = {
      {"on the turn that holds it", 368.3, 368.3, "die Umdrehung am Mast reicht"},
      {"on the turn that does not", 8.3, 368.3, "Schwenk jetzt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tracker t;
    std::vector<Sent> sent(20, Sent{pass[0].azimuth, 0});
    sent.insert(sent.end(), pass.begin(), pass.begin() + 20);
    const std::vector<Step> steps = Feed(t, sent, c.mast);
    for (size_t i = 0; i < 20; ++i) {
      EXPECT_NEAR(steps[i].angle, c.mast, 1e-9);
    }
    std::vector<std::string> story;
    for (const Step& s : steps) story.insert(story.end(), s.story.begin(), s.story.end());
    ASSERT_EQ(story.size(), 1u);
    EXPECT_EQ(story[0].rfind("🛰️ Überflug (a): ", 0), 0u) << story[0];
    EXPECT_NE(story[0].find(c.why), std::string::npos) << story[0];
    EXPECT_NEAR(steps.back().angle, c.start + (pass[19].azimuth - pass[0].azimuth), 1e-9);
  }
}

// A pass 3.7° off the zenith shows its sense only a minute before it
// culminates: it is placed on the turn that holds it in either sense (from
// the other turn at once, while the satellite is low), and never moves to
// the other turn once under way.
TEST(Tracker, PlacesAPassCloseToTheZenithForEitherSense) {
  // 285.2° anticlockwise through 248.9° at 84° to 108.5°.
  const std::vector<Sent> pass = RealPass("ISS-20250316T074017");
  ASSERT_GT(pass.size(), 600u);
  struct Case {
    double mast;  // where the mast waits: an equivalent of the rise point
    const char* why;
  } cases[] = {
      {285.17, "nah am Zenit, die Umdrehung am Mast reicht"},
      {-74.83, "nah am Zenit, in beiden Richtungen hat diese Umdrehung mehr Platz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mast);
    Tracker t;
    std::vector<Sent> sent(20, Sent{pass[0].azimuth, 0});
    sent.insert(sent.end(), pass.begin(), pass.end());
    const std::vector<Step> steps = Feed(t, sent, c.mast);
    std::vector<std::string> story;
    for (const Step& s : steps) story.insert(story.end(), s.story.begin(), s.story.end());
    ASSERT_EQ(story.size(), 1u);
    EXPECT_NE(story[0].find(c.why), std::string::npos) << story[0];
    EXPECT_NEAR(steps.back().angle, pass.back().azimuth, 1e-9);
    for (const Step& s : steps) {
      if (s.aim) {
        EXPECT_LE(std::fabs(*s.aim - 180), 268) << *s.aim;  // 2° inside the end limits
      }
    }
  }
}

// Where the azimuth of a pass close to the zenith turns faster than the
// mast (6°/s), the mast leaves ahead of time, while the position still
// turns at less than its speed, and runs on far ahead of it.
// The mast's speed is seen in its runs: one bad reading (a run there and
// back at 40°/s) does not make the tracker believe in a mast fast enough
// for the pass, which would then start far too late.
TEST(Tracker, StartsAheadOfAnOverheadPass) {
  // 87.6°: 219.7° clockwise to 401.4°, faster than 6°/s from 404 s on.
  const std::vector<Sent> pass = RealPass("SO-20250315T094759");
  ASSERT_GT(pass.size(), 410u);
  for (bool bad_reading : {false, true}) {
    SCOPED_TRACE(bad_reading);
    Tracker t;
    std::optional<size_t> started;
    double mast = pass[0].azimuth;
    for (size_t i = 0; i < 404 && !started; ++i) {
      // The bad reading comes during a run.
      const double read = bad_reading && i == 200 ? mast + 40 : mast;
      const bool run = bad_reading && (i == 200 || i == 201);
      const Step s = t.Position(pass[i].azimuth, pass[i].elevation, "a", kT0 + i * 1s,
                                Mast{read, run, mast});
      // The mast follows the band's starts at once (the one the bad reading
      // asks for finds it where it is); a run ahead is the plan's.
      if (s.aim && *s.aim - s.angle > 20) started = i;
      if (s.aim && read == mast) mast = *s.aim;
    }
    ASSERT_TRUE(started);
    // Not long before it is needed, and soon enough for the mast to gather
    // speed before the pass outruns it.
    EXPECT_GE(*started, 390u);
    EXPECT_LE(*started, 400u);
  }
}

// Where a pass turns faster than half the band a second, a start on the
// positions' beat would come up to a second (and more than the band) late:
// the tracker asks to be asked again between the positions, every 250 ms,
// and starts the mast at the look where the pass, as its rate predicts,
// leaves the band. A slow pass asks nothing; a track that ended, a reading
// that is no angle and positions that stopped coming get no start.
TEST(Tracker, LooksBetweenThePositionsOfAFastPass) {
  {
    Tracker t;
    const std::vector<Step> steps = Feed(t, NoElevation({100, 100.5, 101, 101.5}), 101);
    EXPECT_FALSE(steps.back().again);
  }
  // 2.5°/s: the last position, 107.5 at 3 s, is 1.5° ahead of the mast.
  const std::vector<Sent> fast = NoElevation({100, 102.5, 105, 107.5});
  const Mast standing{106, false, 106};
  {
    Tracker t;
    const std::vector<Step> steps = Feed(t, fast, 106);
    EXPECT_FALSE(steps.back().aim);
    ASSERT_TRUE(steps.back().again);
    EXPECT_EQ(*steps.back().again, kT0 + 3250ms);
    // 108.1 at 3.25 s is within the band yet, 108.75 at 3.5 s not quite.
    const Step inside = t.Between(kT0 + 3250ms, standing);
    EXPECT_FALSE(inside.aim);
    ASSERT_TRUE(inside.again);
    EXPECT_EQ(*inside.again, kT0 + 3500ms);
    const Step out = t.Between(kT0 + 3500ms, standing);
    ASSERT_TRUE(out.aim);
    EXPECT_GT(*out.aim, 108.75 + t.lead());
    // Without positions the looks end where a position would be late.
    EXPECT_FALSE(t.Between(kT0 + 3s + 3500ms, standing).again);
    EXPECT_FALSE(t.Between(kT0 + 3s + 3750ms, standing).aim);
  }
  struct Case {
    const char* what;
    void (*event)(Tracker&);
    double mast;
  } cases[] = {
      {"the track ended", [](Tracker& t) { t.Break("STOP"); }, 106},
      {"no angle", [](Tracker&) {}, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tracker t;
    Feed(t, fast, 106);
    c.event(t);
    const Step s = t.Between(kT0 + 3500ms, Mast{c.mast, false, 106});
    EXPECT_FALSE(s.aim);
    EXPECT_FALSE(s.again);
  }
}

// What ends a track: a break (STOP, park, a manual motion, a page's
// target), 10 s of silence, a position from another client; each says so
// once a pass was placed. Two positions at most 3.5 s apart start a track;
// it goes on while each comes within 10 s of the last.
TEST(Tracker, TracksStartAndEnd) {
  const std::vector<Sent> pass = NoElevation({300, 300.1, 300.2});
  {
    Tracker t;
    Feed(t, pass, 180);  // placed on the turn below
    const Clock::time_point end = kT0 + 2s;
    EXPECT_TRUE(t.Tracking(end + 10s));
    EXPECT_FALSE(t.Tracking(end + 10s + 1ms));
    EXPECT_FALSE(t.Silence(end + 9s));
    const std::optional<std::string> line = t.Silence(end + 10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "🛰️ Überflug (a) beendet: 10 s ohne Position");
    EXPECT_FALSE(t.Silence(end + 20s));
    // Afterwards a lone target, nearest the mast.
    const Step s = t.Position(310, 0, "a", end + 20s, Mast{-50, false, -50});
    EXPECT_FALSE(s.tracking);
    EXPECT_EQ(s.angle, -50);
  }
  {
    Tracker t;
    Feed(t, pass, 180);
    EXPECT_EQ(t.Break("STOP"), "🛰️ Überflug (a) beendet: STOP");
    EXPECT_FALSE(t.Break("STOP"));  // once
    const Step s = t.Position(300.3, 0, "a", kT0 + 3s, Mast{-59, false, -59});
    EXPECT_FALSE(s.tracking);
  }
  {
    // Another client's position ends the track and is a lone target, at
    // once, nearest the mast; its own next one starts its own track.
    Tracker t;
    Feed(t, pass, 180);
    const Step s = t.Position(150, 0, "b", kT0 + 3s, Mast{-59.5, false, -59.5});
    ASSERT_EQ(s.story.size(), 1u);
    EXPECT_EQ(s.story[0], "🛰️ Überflug (a) beendet: Position von b");
    EXPECT_FALSE(s.tracking);
    ASSERT_TRUE(s.aim);
    EXPECT_EQ(*s.aim, 150);
    EXPECT_FALSE(t.Tracking(kT0 + 3s));
    const Step back = t.Position(300.4, 0, "a", kT0 + 4s, Mast{100, true, 150});
    EXPECT_FALSE(back.tracking);
    EXPECT_TRUE(back.story.empty());
  }
  Tracker sparse;
  const Mast m{150, false, 150};
  EXPECT_FALSE(sparse.Position(150, 0, "a", kT0, m).tracking);
  EXPECT_FALSE(sparse.Position(150.2, 0, "a", kT0 + 3501ms, m).tracking);
  EXPECT_TRUE(sparse.Position(150.4, 0, "a", kT0 + 7001ms, m).tracking);
  EXPECT_TRUE(sparse.Position(150.6, 0, "a", kT0 + 17001ms, m).tracking);
  EXPECT_FALSE(sparse.Position(150.8, 0, "a", kT0 + 27002ms, m).tracking);
}

// The band: while the position stays within it of the standing mast, no
// start; once it leaves the band ahead, a start that aims beyond the
// position, so that the mast waits ahead; a position far behind the mast
// (a new pass on the same turn) brings it back.
TEST(Tracker, StartsOnlyOutsideTheBand) {
  // Where the aim lies from the last position, in the direction it travels.
  enum class Aim { kNone, kAhead, kAt };
  struct BandCase {
    const char* what;
    double band;
    std::vector<double> azimuths;  // 1 s apart; the last one decides
    double mast;
    Aim aim;
    double elevation = 0;
  } cases[] = {
      {"inside, ahead", 3, {150, 150.5, 151, 151.5, 152}, 149.5, Aim::kNone},
      {"inside, behind", 3, {150, 150.5, 151, 151.5, 152}, 156, Aim::kNone},
      {"the edge is inside", 3, {150, 150.5, 151, 151.5, 152}, 149, Aim::kNone},
      {"out ahead", 3, {150, 150.5, 151, 151.5, 152}, 148.9, Aim::kAhead},
      {"out ahead, anticlockwise", 3, {152, 151.5, 151, 150.5, 150}, 153.1, Aim::kAhead},
      {"a wider band", 6, {150, 150.5, 151, 151.5, 152}, 146.5, Aim::kNone},
      {"a wider band, out", 6, {150, 150.5, 151, 151.5, 152}, 145.9, Aim::kAhead},
      {"far behind the waiting mast", 3, {150, 150.5, 151, 151.5, 152}, 165, Aim::kAhead},
      // A geostationary satellite: up, and standing still.
      {"standing still, inside", 3, {200, 200, 200}, 202.9, Aim::kNone, 30},
      {"standing still, out", 3, {200, 200, 200}, 203.1, Aim::kAt, 30},
  };
  for (const BandCase& c : cases) {
    SCOPED_TRACE(c.what);
    Tracker t(c.band);
    std::vector<Sent> sent;
    for (double a : c.azimuths) sent.push_back({a, c.elevation});
    const std::vector<Step> steps = Feed(t, sent, c.mast);
    const Step& last = steps.back();
    ASSERT_TRUE(last.tracking);
    ASSERT_EQ(last.aim.has_value(), c.aim != Aim::kNone);
    if (!last.aim) continue;
    const double dir = c.azimuths.back() > c.azimuths.front() ? 1 : -1;
    const double beyond = dir * (*last.aim - last.angle);
    if (c.aim == Aim::kAhead) {
      // The lead, what the position travels during the start, and the
      // little a move stops short by, on whichever side the mast comes from.
      EXPECT_GE(beyond, t.lead() - 1.51) << *last.aim;
      EXPECT_LE(beyond, t.lead() + 4) << *last.aim;
    } else {
      EXPECT_LE(std::abs(*last.aim - last.angle), 2) << *last.aim;
    }
  }
}

// No aim lies beyond an end limit, and when the room ahead runs out (a
// pass without elevations that goes on further than its turn holds), the
// track moves to the other turn at once, not at the limit, and says why.
TEST(Tracker, RoomRunningOut) {
  Tracker t;
  // A client's own absolute angles up to the end stop: the aims stop short.
  for (int i = 0; i < 6; ++i) {
    const double a = 440 + 1.0 * i;
    const Step s = t.Position(a, 0, "a", kT0 + i * 1s, Mast{430, false, 430});
    if (s.aim) {
      EXPECT_LE(*s.aim, 448);
    }
  }
  // Placed on 0…360 with 180° ahead, then further than any prediction.
  Tracker u;
  std::vector<Sent> sent;
  for (int i = 0; i <= 250; ++i) sent.push_back({std::fmod(100 + 1.5 * i, 360), 0});
  double mast = 100;
  std::vector<std::string> story;
  double last = 100;
  for (size_t i = 0; i < sent.size(); ++i) {
    const Step s = u.Position(sent[i].azimuth, 0, "a", kT0 + i * 1s, Mast{mast, false, mast});
    story.insert(story.end(), s.story.begin(), s.story.end());
    if (s.aim) {
      EXPECT_GE(*s.aim, -90);
      EXPECT_LE(*s.aim, 450);
      mast = *s.aim;  // the mast gets there at once
    }
    last = s.angle;
  }
  ASSERT_EQ(story.size(), 2u);
  EXPECT_NE(story[1].find("wechselt die Umdrehung"), std::string::npos) << story[1];
  EXPECT_NEAR(last, 115, 1e-9);  // 475° went on as 115°
}

// The orbit behind a pass's positions: from two positions of a real pass
// (tests/passes/passes.txt) a few seconds after rise, the azimuth the pass
// still sweeps until it sets, within a few degrees.
TEST(Orbit, PredictsTheSweepOfRealPasses) {
  std::ifstream in(std::string(KESTRAVA_SOURCE_DIR) + "/tests/passes/passes.txt");
  ASSERT_TRUE(in);
  std::string line, name;
  std::vector<Sent> rows;
  int checked = 0;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string head;
    w >> head;
    if (head == "pass") {
      w >> name;
      rows.clear();
    } else if (head == "end") {
      SCOPED_TRACE(name);
      double sweep = 0;
      for (size_t i = 11; i < rows.size(); ++i)
        sweep += std::remainder(rows[i].azimuth - rows[i - 1].azimuth, 360);
      const std::optional<Orbit> o =
          Orbit::Fit(rows[1].azimuth, rows[1].elevation, rows[10].azimuth, rows[10].elevation, 9);
      ASSERT_TRUE(o);
      // Close to the zenith the sense is open; elsewhere within 8°.
      if (std::fabs(sweep) < 170) {
        EXPECT_NEAR(o->RemainingSweep(), sweep, 8);
      }
      EXPECT_NEAR(o->SweepWithin(5), std::remainder(rows[15].azimuth - rows[10].azimuth, 360), 0.5);
      ++checked;
    } else if (!head.empty() && head[0] != '#') {
      Sent s{};
      w >> s.azimuth >> s.elevation;
      rows.push_back(s);
    }
  }
  EXPECT_GE(checked, 20);
}

// A start under way goes on while the positions come; one that jumps away
// (another satellite) is a target of its own and turns it.
TEST(Tracker, AStartUnderWayGoesOnUnlessThePositionJumps) {
  Tracker t;
  Feed(t, NoElevation({150, 150.5, 151, 151.5}), 151.5);
  EXPECT_FALSE(t.Position(152, 0, "a", kT0 + 4s, Mast{150, true, 158}).aim);
  const Step jump = t.Position(200, 0, "a", kT0 + 5s, Mast{151, true, 158});
  EXPECT_FALSE(jump.tracking);  // another target, chased as one
  ASSERT_TRUE(jump.aim);
  EXPECT_EQ(*jump.aim, 200);
  // Positions that go on from there regularly are a track again.
  EXPECT_TRUE(t.Position(200.5, 0, "a", kT0 + 6s, Mast{160, true, 200}).tracking);
}

}  // namespace
}  // namespace kestrava::rotator::tracking
