// Where a tracker's position sends the mast, as a pure computation: the
// equivalent angle a bearing goes to, lone targets and their repeats, where
// a track is placed, and when the band lets the mast start.
#include "rotator/tracking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// One position alone (a logging program pointing the antenna): the
// equivalent nearest the mast, once it is clear that no track follows; a
// repeat of the target under way changes nothing.
TEST(Tracker, LoneTargetsAndTheirRepeats) {
  struct LoneCase {
    double azimuth, current, target;
    bool pursuing;
    double angle;
    bool repeat;
    bool held;  // waited for a successor: the bearing has two equivalents
  };
  const LoneCase cases[] = {
      {100.5, 50, 100, true, 100.5, true, false},  // a move to 100 is under way
      {101.9, 50, 100, true, 101.9, true, false},
      {102, 50, 100, true, 102, false, false},       // 2° from the target is a new one
      {100.5, 50, 100, false, 100.5, false, false},  // nothing pursues 100, the mast is far
      {100.5, 99, 100, false, 100.5, true, false},   // the mast is there already
      {100.5, 98, 100, false, 100.5, false, false},
      {1, 359, 361, true, 361, true, true},  // compared after placing the bearing
      {1, 359, 1, false, 361, false, true},
      {40, 400, 400, false, 400, true, true},  // the mast stays on its turn
      {100, kNaN, 100, false, 100, false, false},
      {-45, 300, 0, false, -45, false, false},  // absolute: no choice to wait for
  };
  for (const LoneCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.azimuth << " at " << c.current << " to " << c.target);
    Tracker t;
    const Mast mast{c.current, c.pursuing, c.target};
    Step s = t.Position(c.azimuth, kT0, mast);
    EXPECT_EQ(s.hold, c.held);
    if (s.hold) s = t.HoldOver(mast);
    EXPECT_FALSE(s.tracking);
    EXPECT_EQ(s.angle, c.angle);
    EXPECT_EQ(s.aim.has_value(), !c.repeat);
    if (s.aim) {
      EXPECT_EQ(*s.aim, c.angle);
    }
  }
}

// A track: positions one second apart, fed in order. `mast` stands where it
// is told and nothing is pursued; the angles the positions were placed at.
std::vector<Step> Feed(Tracker& t, const std::vector<double>& azimuths, double mast,
                       Clock::time_point start = kT0) {
  std::vector<Step> steps;
  for (size_t i = 0; i < azimuths.size(); ++i) {
    steps.push_back(t.Position(azimuths[i], start + i * 1s, Mast{mast, false, mast}));
  }
  return steps;
}

// Where a track lives: it starts on the turn in 0…360, moves at once to
// another turn when the positions travel towards an end limit less than
// 180° away and the other turn leaves 180° or more, and otherwise follows
// the nearest equivalent to the last position, across north too.
TEST(Tracker, PlacesATrack) {
  struct PlaceCase {
    const char* pass;
    std::vector<double> azimuths;
    double mast;
    std::vector<double> angles;  // where each position was placed
  } cases[] = {
      {"over north, clockwise: onto the turn below", {300, 300.1, 300.2}, 180, {300, -59.9, -59.8}},
      {"over north, anticlockwise: onto the turn above", {60, 59.9, 59.8}, 180, {60, 419.9, 419.8}},
      {"room enough ahead: stays", {250, 250.1, 250.2}, 180, {250, 250.1, 250.2}},
      {"room enough ahead, anticlockwise", {100, 99.9}, 180, {100, 99.9}},
      {"east after the overlap: first turn", {30, 30.1, 30.2}, 416.7, {30, 30.1, 30.2}},
      {"across north, clockwise", {350, 351, 352, 356, 0, 1}, 180, {350, -9, -8, -4, 0, 1}},
      {"across north, anticlockwise", {10, 9, 5, 1, 357}, 180, {10, 369, 365, 361, 357}},
      {"absolute angles stay as sent", {-3, -2.9, 0, 1}, 180, {-3, -2.9, 0, 1}},
      {"absolute, even close to the end stop", {445, 445.1, 445.2}, 180, {445, 445.1, 445.2}},
      {"a client's own overlap", {400, 400.1, 40.2}, 180, {400, 400.1, 400.2}},
      // No direction yet (the rise point held before the pass): the first
      // turn until the positions move; then the move to the other turn.
      {"held rise point", {300, 300, 300, 300.1}, 180, {300, 300, 300, -59.9}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.pass);
    Tracker t;
    const std::vector<Step> steps = Feed(t, c.azimuths, c.mast);
    ASSERT_EQ(steps.size(), c.angles.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(steps[i].angle, c.angles[i], 1e-9);
      EXPECT_EQ(steps[i].tracking, i > 0);
    }
  }
}

// What starts a new track: 30 s without a position, or a break (STOP,
// park, a manual motion, a page's target); 10 s without one ends a track.
TEST(Tracker, TracksStartAndEnd) {
  Tracker t;
  Feed(t, {300, 300.1, 300.2}, 180);  // now on the turn below
  const Clock::time_point end = kT0 + 2s;
  EXPECT_TRUE(t.Tracking(end + 10s));
  EXPECT_FALSE(t.Tracking(end + 10s + 1ms));
  // After 20 s: an ordinary target near the last one, not a new track.
  Step s = t.Position(310, end + 20s, Mast{-50, false, -50});
  EXPECT_FALSE(s.tracking);
  EXPECT_FALSE(s.hold);
  EXPECT_EQ(s.angle, -50);
  // After 30 s: a new track, which starts on the turn in 0…360.
  s = t.Position(310, end + 50s, Mast{-50, false, -50});
  EXPECT_TRUE(s.hold);
  EXPECT_EQ(s.angle, 310);
  // A break: the next one is a new track as well.
  Feed(t, {5, 5.1}, 5, end + 60s);
  t.Break();
  s = t.Position(5.2, end + 62s, Mast{5, false, 5});
  EXPECT_TRUE(s.hold);
  EXPECT_FALSE(s.tracking);
  // Two positions at most 3.5 s apart start a track; it goes on while each
  // comes within 10 s of the last.
  Tracker sparse;
  const Mast m{150, false, 150};
  EXPECT_FALSE(sparse.Position(150, kT0, m).tracking);
  EXPECT_FALSE(sparse.Position(150.2, kT0 + 3501ms, m).tracking);
  EXPECT_TRUE(sparse.Position(150.4, kT0 + 7001ms, m).tracking);
  EXPECT_TRUE(sparse.Position(150.6, kT0 + 17001ms, m).tracking);
  EXPECT_FALSE(sparse.Position(150.8, kT0 + 27002ms, m).tracking);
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
  } cases[] = {
      {"inside, ahead", 3, {150, 150.5, 151, 151.5, 152}, 149.5, Aim::kNone},
      {"inside, behind", 3, {150, 150.5, 151, 151.5, 152}, 156, Aim::kNone},
      {"the edge is inside", 3, {150, 150.5, 151, 151.5, 152}, 149, Aim::kNone},
      {"out ahead", 3, {150, 150.5, 151, 151.5, 152}, 148.9, Aim::kAhead},
      {"out ahead, anticlockwise", 3, {152, 151.5, 151, 150.5, 150}, 153.1, Aim::kAhead},
      {"a wider band", 6, {150, 150.5, 151, 151.5, 152}, 146.5, Aim::kNone},
      {"a wider band, out", 6, {150, 150.5, 151, 151.5, 152}, 145.9, Aim::kAhead},
      {"far behind the waiting mast", 3, {150, 150.5, 151, 151.5, 152}, 165, Aim::kAhead},
      {"standing still, inside", 3, {200, 200, 200}, 202.9, Aim::kNone},
      {"standing still, out", 3, {200, 200, 200}, 203.1, Aim::kAt},
  };
  for (const BandCase& c : cases) {
    SCOPED_TRACE(c.what);
    Tracker t(c.band);
    const std::vector<Step> steps = Feed(t, c.azimuths, c.mast);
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

// A start under way goes on while the positions come; one that jumps away
// (another satellite) is a target of its own and turns it.
TEST(Tracker, AStartUnderWayGoesOnUnlessThePositionJumps) {
  Tracker t;
  Feed(t, {150, 150.5, 151, 151.5}, 151.5);
  EXPECT_FALSE(t.Position(152, kT0 + 4s, Mast{150, true, 158}).aim);
  const Step jump = t.Position(200, kT0 + 5s, Mast{151, true, 158});
  EXPECT_FALSE(jump.tracking);  // another target, chased as one
  ASSERT_TRUE(jump.aim);
  EXPECT_EQ(*jump.aim, 200);
  // Positions that go on from there regularly are a track again.
  EXPECT_TRUE(t.Position(200.5, kT0 + 6s, Mast{160, true, 200}).tracking);
}

}  // namespace
}  // namespace kestrava::rotator::tracking
