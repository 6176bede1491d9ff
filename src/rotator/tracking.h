// Following a tracker: the positions a satellite tracker sends every second
// or few (Gpredict, the SatNOGS client) over the network protocol, and the
// same command from a logging program that points the antenna once. Pure:
// the core hands in each position with its time, the mast's angle and what
// the loop pursues, and learns where that position lies and whether (and
// whither) the mast is to start. No I/O, no clock of its own.
//
// Positions that come regularly are a track: it starts with one within
// kRegular of the one before, and goes on while each comes within
// kTrackEnd of the last and within a few degrees of it (a jump is another
// target). The mast then does not chase every second's position: it starts
// only when the position leaves the band around the mast, and then aims
// ahead of it by the lead (one and a half bands) and by what the position
// travels during the start, so that it waits ahead while the position
// catches up, passes it and crosses the band. One position alone, or the
// first after a pause, is an ordinary target.
//
// Where a compass bearing (0…360) lies among its equivalents in the end
// limits (−90…450): at the start of a track (the first position after
// kFresh without one, or after Break) the one in 0…360; once the positions
// show which way they travel, another equivalent if the one chosen leaves
// less than kRoom before the end limit ahead and the other at least that
// much; during a track the one nearest the last position. A lone position
// goes to the equivalent nearest the mast. Angles outside 0…360 are
// absolute and stay as they are.
#pragma once

#include <chrono>
#include <cmath>
#include <deque>
#include <optional>

namespace kestrava::rotator::tracking {

using Clock = std::chrono::steady_clock;

inline constexpr double kDefaultBand = 3;
// The next position within this time of the last starts a track. Gpredict
// sends every second by default, the SatNOGS client every 3 s plus the time
// its own reading takes.
inline constexpr auto kRegular = std::chrono::milliseconds(3500);
// After this long without a position the track is over: the next one is an
// ordinary target.
inline constexpr auto kTrackEnd = std::chrono::seconds(10);
// After this long without a position the next one starts a new track.
inline constexpr auto kFresh = std::chrono::seconds(30);
// The room a track wants ahead of it before the end limit.
inline constexpr double kRoom = 180;

struct Mast {
  double angle = NAN;     // the latest reading; NaN when there is none
  bool pursuing = false;  // a move to `target` is under way
  double target = NAN;    // what the loop pursues or last pursued
};

struct Step {
  double angle = 0;       // where the position lies: an absolute angle
  bool tracking = false;  // part of a track: the band decides about starts
  // Wait for the next position (or HoldOver): which equivalent the position
  // goes to depends on where the track travels, and a wrong guess would
  // cost a reversal.
  bool hold = false;
  std::optional<double> aim;  // start, or turn, the mast towards this absolute angle
};

class Tracker {
 public:
  explicit Tracker(double band = kDefaultBand) : band_(band) {}

  // A position as the client sent it (finite and within the end limits).
  Step Position(double azimuth, Clock::time_point now, const Mast& mast);
  // A held position got no successor within kRegular: an ordinary target.
  Step HoldOver(const Mast& mast);
  // STOP, park, a manual motion, a page's target or a guard: the track is
  // over, and the next position starts a new one.
  void Break();
  // Positions came since the last Break: the loop's absolute goal is theirs.
  bool Following() const { return !broken_; }

  bool Tracking(Clock::time_point now) const {
    return tracking_ && have_last_ && now - last_at_ <= kTrackEnd;
  }
  double band() const { return band_; }
  // How far ahead of the position the mast waits after a start.
  double lead() const { return 1.5 * band_; }
  // The position's rate in degrees per second from the recent positions;
  // 0 while they do not show one.
  double Rate() const;

 private:
  struct Sample {
    Clock::time_point at;
    double angle;
  };
  // Where the bearing of a position that continues the track lies.
  double Place(double azimuth) const;
  // Moves the track to another turn when the one it is on leaves too little
  // room ahead.
  void MaybeRelocate(double& angle);
  Step Ordinary(double angle, const Mast& mast) const;
  Step Follow(double angle, const Mast& mast) const;

  double band_;
  bool have_last_ = false;
  bool broken_ = true;  // the next position starts a new track
  Clock::time_point last_at_;
  double last_angle_ = 0;
  bool tracking_ = false;
  // The track began with a bearing placed here (not an absolute angle the
  // client chose), and has not yet been checked for its room ahead.
  bool may_relocate_ = false;
  std::optional<double> held_;  // a bearing waiting for the track's direction
  std::deque<Sample> samples_;  // the track's recent positions
};

// The equivalent of `azimuth` (a bearing in 0…360) nearest `to` within the
// end limits; on a tie, or when `to` is not finite, the one in 0…360. Any
// other azimuth is absolute and returned as it is.
double NearestEquivalent(double azimuth, double to);

}  // namespace kestrava::rotator::tracking
