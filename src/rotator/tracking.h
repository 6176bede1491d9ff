// Following a tracker: the positions a satellite tracker sends every second
// or few (Gpredict, the SatNOGS client) over the network protocol, and the
// same command from a logging program that points the antenna once. Pure:
// the core hands in each position with its time, the client it came from,
// the mast's angle and what the loop pursues, and learns where that
// position lies, whether (and whither) the mast is to start, and the lines
// that tell the log what became of the pass. No I/O, no clock of its own.
//
// Positions that come regularly from one client are a track: it starts
// with one within kRegular of the one before, and goes on while each comes
// within kTrackEnd of the last and within a few degrees of it (a jump is
// another target). The mast then does not chase every second's position:
// it starts only when the position leaves the band around the mast, and
// then aims ahead of it by the lead (one and a half bands) and by what the
// position travels during the start, so that it waits ahead while the
// position catches up, passes it and crosses the band. Where the predicted
// pass turns faster than the mast (close to the zenith), the band gives
// way to a plan: the least error the mast's speed allows over the next two
// minutes, and the lazy way through that tube around the predicted path;
// the mast leaves ahead of time when that way does and runs along it, so
// that it passes the satellite about half way through the fast part. The
// mast's speed is seen in its runs (a turn a minute until three show it;
// the median of the last five). Where a pass turns faster than half the
// band a second, a start on the positions' beat would come up to a second
// late: the tracker asks the loop to look again between the positions
// (every 250 ms, from a fresh reading) and judges the pass where its orbit
// or its rate puts it then.
// A track belongs to its client: a position from another one ends it and
// is a lone target.
//
// Where a compass bearing (0…360) lies among its equivalents in the end
// limits (−90…450): a lone position, the first of a track and positions
// that wait at the rise point (elevation 0, the same azimuth again) go to
// the equivalent nearest the mast. Once the positions move, the pass is
// placed: on the turn nearest the mast unless that turn cannot hold the
// rest of the pass, then on the other, at once, while the satellite is
// low. How much azimuth the rest of the pass needs is predicted from the
// positions' elevations: a circular orbit through the Earth's centre
// whose speed matches the time between two positions, followed on until
// it sets. Close to the zenith the sense of a pass shows late: such a
// pass goes on the turn that holds it in either sense as far as one does,
// and gives up the end of the pass at an end limit rather than swing a
// whole turn once it is under way. Without elevations (a client that
// sends 0) the pass wants kRoom ahead. During a track each position goes to the equivalent nearest the
// last; when the room ahead runs out all the same (a prediction that was
// wrong), the track moves to the other turn at once, not at the end
// limit, and no aim ever lies beyond an end limit. Angles outside 0…360
// are absolute and stay as they are.
#pragma once

#include <chrono>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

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
// The room a pass wants ahead of it before the end limit when its
// positions carry no elevation.
inline constexpr double kRoom = 180;

struct Mast {
  double angle = NAN;     // the latest reading; NaN when there is none
  bool pursuing = false;  // a move to `target` is under way
  double target = NAN;    // what the loop pursues or last pursued
};

struct Step {
  double angle = 0;           // where the position lies: an absolute angle
  bool tracking = false;      // part of a track: the band decides about starts
  std::optional<double> aim;  // start, or turn, the mast towards this absolute angle
  // What became of the pass, for the log: a track placed (where and why),
  // moved to the other turn (why), ended (why).
  std::vector<std::string> story;
  // Where the pass turns faster than the positions' beat can follow: ask
  // again at this moment (Between), before the next position comes.
  std::optional<Clock::time_point> again;
};

// Where a pass goes from its latest position, as far as the positions
// tell: the azimuth it still sweeps until it sets (signed, clockwise
// positive) and what it sweeps in the next seconds.
class Orbit {
 public:
  // From two positions (azimuth, elevation in degrees, both above the
  // horizon) `seconds` apart; none when they show no orbit.
  static std::optional<Orbit> Fit(double az0, double el0, double az1, double el1, double seconds);
  // The azimuth the pass sweeps from the latest position until it sets, or
  // on its way down comes below `min_el` degrees.
  double RemainingSweep(double min_el = 0) const;
  // The azimuth it sweeps in the next `seconds` (at most until it sets).
  double SweepWithin(double seconds) const;
  // The highest elevation it reaches from the latest position on, degrees.
  double Culmination() const;
  // The azimuth swept from the latest position after each `step` seconds
  // for `seconds`, until it sets.
  std::vector<double> Path(double seconds, double step) const;

 private:
  struct Vec {
    double x, y, z;
  };
  Vec s_{};           // the satellite, km from the Earth's centre (east, north, up at the station)
  Vec n_{};           // the orbit's normal: the satellite turns positively about it
  double omega_ = 0;  // radians per second
  struct Walked {
    double sweep = 0;  // degrees of azimuth, clockwise positive
    double top = 0;    // the highest elevation on the way, degrees
  };
  // Follows the orbit on by `angle` radians in steps of `step` until it
  // sets (or comes below `min_el` on its way down), noting each step's
  // sweep in `path`.
  Walked Walk(double angle, double step, double min_el, std::vector<double>* path = nullptr) const;
};

class Tracker {
 public:
  explicit Tracker(double band = kDefaultBand) : band_(band) {}

  // A position as the client sent it (the azimuth finite and within the
  // end limits; the elevation 0…90, 0 when the client sends none) from
  // the client `peer`.
  Step Position(double azimuth, double elevation, const std::string& peer, Clock::time_point now,
                const Mast& mast);
  // Between two positions, at the moment a Step asked for: where the pass
  // is now, as its orbit (or its rate) tells, and whether the mast is to
  // start now. `mast.angle` is a fresh reading. Nothing once the track is
  // over or its positions have stopped coming.
  Step Between(Clock::time_point now, const Mast& mast);
  // STOP, park, a manual motion, a page's target or a guard: the track is
  // over, and the next position starts a new one. The line that tells why,
  // if a placed track ends.
  std::optional<std::string> Break(const std::string& why);
  // The line that tells a placed track ended in silence, once it has.
  std::optional<std::string> Silence(Clock::time_point now);
  // Positions came since the last Break: the loop's absolute goal is theirs.
  bool Following() const { return !broken_; }

  bool Tracking(Clock::time_point now) const {
    return tracking_ && have_last_ && now - last_at_ <= kTrackEnd;
  }
  double band() const { return band_; }
  void SetBand(double band) { band_ = band; }
  // How far ahead of the position the mast waits after a start.
  double lead() const { return 1.5 * band_; }
  // The position's rate in degrees per second from the recent positions;
  // 0 while they do not show one.
  double Rate() const;

 private:
  struct Sample {
    Clock::time_point at;
    double angle;      // absolute
    double azimuth;    // as sent
    double elevation;  // as sent
  };
  // Starts anew with a lone position: the equivalent nearest the mast.
  Step Lone(double azimuth, double elevation, Clock::time_point now, const Mast& mast);
  std::optional<Orbit> Predict() const;
  // Decides the pass's turn once the positions move; false while it waits
  // for an orbit to predict from.
  bool Place(double& angle, const Mast& mast, Step& step);
  // Moves a placed track to the other turn when its room runs out.
  void KeepRoom(double& angle, Step& step);
  void Shift(double& angle, double to);
  Step Ordinary(double angle, const Mast& mast) const;
  Step Follow(double angle, const Mast& mast);
  // What the pass sweeps in the `seconds` after the moment judged (the
  // latest position, or `since_` later between positions).
  double Travel(double seconds) const;
  // Whether the pass turns too fast for the positions' beat: the tracker
  // asks to be asked again between them.
  bool Fast() const;
  void AskAgain(Step& step, Clock::time_point now) const;
  // Plans the mast's way along a pass whose azimuth turns faster than the
  // mast; true when the plan decides (a start in `aim`, or none).
  bool Corner(double angle, const Mast& mast, std::optional<double>& aim);
  // Notes the mast's angle with each position: its speed shows in runs.
  void SeeMast(const Mast& mast, Clock::time_point now);
  double MastSpeed() const;
  std::string Peer() const;

  double band_;
  bool have_last_ = false;
  bool broken_ = true;  // the next position starts a new one
  Clock::time_point last_at_;
  double last_angle_ = 0;
  std::string peer_;  // the client of the latest position
  bool tracking_ = false;
  // The track began with a bearing (not an absolute angle the client
  // chose): its turn is ours to choose.
  bool choosable_ = false;
  bool placed_ = false;             // the pass's turn is decided (and told)
  bool overhead_ = false;           // placed as a pass close to the zenith
  bool elevations_ = false;         // the track's positions carry elevations
  Clock::time_point moving_since_;  // the first position that moved
  bool moving_ = false;
  int short_ = 0;               // predictions in a row that found the room ahead short
  std::optional<Orbit> orbit_;  // as predicted at the latest position
  std::deque<Sample> samples_;  // the track's recent positions
  std::optional<double> corner_;  // the aim of a planned run under way
  bool outrun_ = false;           // the predicted path turns faster than the mast
  double since_ = 0;              // seconds since the latest position of the moment judged
  std::vector<double> speeds_;    // the speeds of the mast's recent runs, degrees per second
  double seen_angle_ = NAN;       // the mast at the latest position
  bool seen_pursuing_ = false;    // and whether a move was under way then
  Clock::time_point seen_at_;
};

// The equivalent of `azimuth` (a bearing in 0…360) nearest `to` within the
// end limits; on a tie, or when `to` is not finite, the one in 0…360. Any
// other azimuth is absolute and returned as it is.
double NearestEquivalent(double azimuth, double to);

}  // namespace kestrava::rotator::tracking
