#include "rotator/tracking.h"

#include <algorithm>
#include <initializer_list>

#include "platform/format.h"
#include "rotator/rules.h"

namespace kestrava::rotator::tracking {
namespace {

// The positions the rate and the orbit are taken from.
constexpr auto kRateWindow = std::chrono::seconds(10);
constexpr auto kOrbitWindow = std::chrono::seconds(30);
// Two positions at least this far apart in time and on the sky show an orbit.
constexpr double kOrbitSeconds = 3;
constexpr double kOrbitArc = 0.2;
// How long a pass whose positions carry elevations waits for its orbit
// before it is placed by its rate and the room ahead.
constexpr auto kOrbitWait = std::chrono::seconds(10);
// The end of a pass, below this elevation on its way down, may go short at
// an end limit: a swing of the whole turn at rise costs far more of the
// pass.
constexpr double kLowElevation = 2;
// What a predicted pass wants beyond its predicted sweep when it is
// placed, and (less, so that a placement holds) while it runs.
constexpr double kPlaceSpare = 5;
// While it runs a track moves to the other turn only when it would lose
// more than this of the rest of the pass at the end limit: the swing costs
// a minute of it.
constexpr double kKeepShortfall = 10;
// A pass whose predicted sweep is larger than this passes close to the
// zenith, where a small error of the orbit turns its sense: while it runs
// it moves to the other turn only once its rate shows the same sense.
constexpr double kOverhead = 150;
// Predictions in a row that find the room ahead short before the track
// moves to the other turn: one prediction may be off.
constexpr int kShortPredictions = 3;
// Aims keep this far from the end limits, where the mast would stop.
constexpr double kAimSpare = 2;
// Slower than this the positions show no direction (a geostationary
// satellite, or a tracker that holds the rise point before the pass).
constexpr double kMinRate = 0.01;
// A move ends within 2° of its target and coasts a little while its soft
// stop ramps down: it comes to stand about this far short of it.
constexpr double kStopShort = 1.5;
// About how long a start takes from its command to the mast standing again.
constexpr double kMoveSeconds = 2;
// A position further than this from the last is no satellite's next step
// (another target, a jump of the tracker): an ordinary target, and perhaps
// the start of another track.
constexpr double kJump = 5;
// A position that repeats the last one's azimuth within this, at
// elevation 0, waits at the rise point.
constexpr double kSameAzimuth = 0.005;

// The Earth, as the orbits see it: km and km³/s².
constexpr double kEarthRadius = 6371;
constexpr double kMu = 398600.4418;
constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180;

bool InRange(double a) {
  return a >= kLeftLimit && a <= kRightLimit;
}

bool IsBearing(double azimuth) {
  return azimuth >= 0 && azimuth <= 360;
}

// The equivalent in 0…360; 360 itself is north too, and its first turn is 0.
double FirstTurn(double azimuth) {
  return azimuth == 360 ? 0 : azimuth;
}

int Sign(double v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// The room before the end limit ahead of `angle`, travelling `dir`.
double RoomAhead(double angle, int dir) {
  return dir > 0 ? kRightLimit - angle : angle - kLeftLimit;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

double NearestEquivalent(double azimuth, double to) {
  if (!IsBearing(azimuth)) return azimuth;
  const double first = FirstTurn(azimuth);
  if (!std::isfinite(to)) return first;
  double best = first;
  for (double a : {first - 360, first + 360}) {
    if (!InRange(a)) continue;
    if (std::fabs(a - to) < std::fabs(best - to)) best = a;
  }
  return best;
}

// --- The orbit.

namespace {

struct V3 {
  double x, y, z;
};
V3 operator+(V3 a, V3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator-(V3 a, V3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 operator*(V3 a, double k) {
  return {a.x * k, a.y * k, a.z * k};
}
double Dot(V3 a, V3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
V3 Cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Norm(V3 a) {
  return std::sqrt(Dot(a, a));
}

constexpr V3 kStation{0, 0, kEarthRadius};

// The direction of a position: east, north, up.
V3 Direction(double az, double el) {
  const double a = az * kRad, e = el * kRad;
  return {std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), std::sin(e)};
}

// Where along direction `u` from the station a satellite `h` km high is.
V3 AtHeight(V3 u, double h) {
  const double ou = Dot(kStation, u);
  const double r = kEarthRadius + h;
  const double range = -ou + std::sqrt(ou * ou - kEarthRadius * kEarthRadius + r * r);
  return kStation + u * range;
}

double Between(V3 a, V3 b) {
  return std::acos(std::clamp(Dot(a, b) / (Norm(a) * Norm(b)), -1.0, 1.0));
}

double Azimuth(V3 d) {
  return std::atan2(d.x, d.y) / kRad;
}

}  // namespace

std::optional<Orbit> Orbit::Fit(double az0, double el0, double az1, double el1, double seconds) {
  if (!(seconds > 0)) return std::nullopt;
  const V3 u0 = Direction(az0, el0), u1 = Direction(az1, el1);
  // The height at which the angle the two positions span about the Earth's
  // centre is what a circular orbit of that height covers in the time
  // between them: the lower, the larger the first and the faster the
  // second.
  auto excess = [&](double h) {
    return Between(AtHeight(u0, h), AtHeight(u1, h)) -
           std::sqrt(kMu / std::pow(kEarthRadius + h, 3)) * seconds;
  };
  double lo = 120, hi = 40000;
  const double at_lo = excess(lo);
  if (Sign(at_lo) == Sign(excess(hi))) return std::nullopt;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (Sign(excess(mid)) == Sign(at_lo) ? lo : hi) = mid;
  }
  const double h = (lo + hi) / 2;
  const V3 s0 = AtHeight(u0, h), s1 = AtHeight(u1, h);
  const V3 n = Cross(s0, s1);
  const double nn = Norm(n);
  if (!(nn > 0)) return std::nullopt;
  Orbit o;
  o.s_ = {s1.x, s1.y, s1.z};
  const V3 unit = n * (1 / nn);
  o.n_ = {unit.x, unit.y, unit.z};
  o.omega_ = std::sqrt(kMu / std::pow(kEarthRadius + h, 3));
  return o;
}

double Orbit::Walk(double angle, double step, double min_el) const {
  const V3 s{s_.x, s_.y, s_.z}, n{n_.x, n_.y, n_.z};
  const V3 w = Cross(n, s);
  double prev = Azimuth(s - kStation);
  double prev_up = (s - kStation).z / Norm(s - kStation);
  double sweep = 0;
  const double low = std::sin(min_el * kRad);
  for (double th = step; th <= angle + step / 2; th += step) {
    const V3 p = s * std::cos(th) + w * std::sin(th);
    const V3 d = p - kStation;
    const double up = d.z / Norm(d);
    if (up < 0 || (up < low && up < prev_up)) break;  // set, or low on its way down
    prev_up = up;
    const double az = Azimuth(d);
    sweep += std::remainder(az - prev, 360);
    prev = az;
  }
  return sweep;
}

double Orbit::RemainingSweep(double min_el) const {
  return Walk(kPi, 0.05 * kRad, min_el);
}

double Orbit::SweepWithin(double seconds) const {
  const double angle = omega_ * seconds;
  return Walk(angle, angle / 40, 0);
}

// --- The tracker.

double Tracker::Rate() const {
  if (samples_.size() < 2) return 0;
  // Only the recent positions: the rate changes along a pass.
  std::size_t first = 0;
  while (samples_.size() - first > 2 && samples_.back().at - samples_[first].at > kRateWindow)
    ++first;
  const Clock::time_point t0 = samples_[first].at;
  const double span = Seconds(samples_.back().at - t0);
  if (span < 0.5) return 0;
  // Least squares over the recent positions: one late or rounded position
  // moves it little.
  double st = 0, sa = 0, stt = 0, sta = 0;
  const double n = static_cast<double>(samples_.size() - first);
  for (std::size_t i = first; i < samples_.size(); ++i) {
    const double t = Seconds(samples_[i].at - t0);
    st += t;
    sa += samples_[i].angle;
    stt += t * t;
    sta += t * samples_[i].angle;
  }
  const double den = n * stt - st * st;
  if (den <= 0) return 0;
  const double rate = (n * sta - st * sa) / den;
  return std::fabs(rate) < kMinRate ? 0 : rate;
}

std::string Tracker::Peer() const {
  return peer_.empty() ? std::string("Client") : peer_;
}

std::optional<Orbit> Tracker::Predict() const {
  // The oldest and the newest position above the horizon in the window.
  const Sample& last = samples_.back();
  if (!(last.elevation > 0)) return std::nullopt;
  for (const Sample& s : samples_) {
    if (!(s.elevation > 0) || last.at - s.at > kOrbitWindow) continue;
    const double dt = Seconds(last.at - s.at);
    if (dt < kOrbitSeconds) return std::nullopt;
    if (std::fabs(last.angle - s.angle) + std::fabs(last.elevation - s.elevation) < kOrbitArc)
      return std::nullopt;
    return Orbit::Fit(s.azimuth, s.elevation, last.azimuth, last.elevation, dt);
  }
  return std::nullopt;
}

void Tracker::Shift(double& angle, double to) {
  const double shift = to - angle;
  for (Sample& s : samples_) s.angle += shift;
  angle = to;
}

bool Tracker::Place(double& angle, const Mast& mast, Step& step) {
  if (!choosable_) {
    placed_ = true;
    step.story.push_back(
        fmt::format("🛰️ Überflug ({}): ab {:.1f}°, auf den absoluten Winkeln des Clients",
                    Peer(), angle));
    return true;
  }
  double sweep = 0;
  const bool predicted = orbit_.has_value();
  if (predicted) {
    sweep = orbit_->RemainingSweep(kLowElevation);
  } else {
    if (elevations_ && samples_.back().at - moving_since_ < kOrbitWait) return false;
    // Two positions without elevations are no pass yet: a logging program
    // pointing at 359° and then at 1° wants the short way, not a whole turn.
    if (!elevations_ && samples_.size() < 3) return false;
    sweep = Sign(Rate()) * kRoom;
  }
  const int dir = Sign(sweep);
  if (dir == 0) return false;  // no direction yet
  const double need = std::fabs(sweep) + (predicted ? kPlaceSpare : 0);
  const double near = std::isfinite(mast.angle) ? mast.angle : angle;
  // The turn nearest the mast that holds the rest of the pass; when none
  // does, the one with the most room. The turn the mast is on holds it
  // also when it loses no more of the pass's end than a placed track may
  // lose before it moves: a swing of a whole turn costs far more.
  const double nearest = NearestEquivalent(samples_.back().azimuth, near);
  std::optional<double> best;
  double most = angle;
  for (double c : {angle - 360, angle, angle + 360}) {
    if (!InRange(c)) continue;
    if (RoomAhead(c, dir) > RoomAhead(most, dir)) most = c;
    const bool holds =
        RoomAhead(c, dir) >= need || (predicted && std::fabs(c - nearest) < 1e-6 &&
                                      RoomAhead(c, dir) >= std::fabs(sweep) - kKeepShortfall);
    if (!holds) continue;
    if (!best || std::fabs(c - near) < std::fabs(*best - near)) best = c;
  }
  const double chosen = best.value_or(most);
  std::string why;
  if (!best) {
    why = "keine Umdrehung hat Platz für den ganzen Überflug – die mit dem meisten";
  } else if (std::fabs(chosen - nearest) < 1e-6) {
    why = "die Umdrehung am Mast reicht";
  } else {
    why = fmt::format(
        "die Umdrehung am Mast reicht nicht ({:.0f}° bis zum Endanschlag) – Schwenk jetzt, solange "
        "der Satellit tief steht",
        RoomAhead(nearest, dir));
  }
  if (chosen != angle) Shift(angle, chosen);
  placed_ = true;
  if (predicted) {
    step.story.push_back(fmt::format("🛰️ Überflug ({}): {:.1f}° → {:.1f}°, {}", Peer(),
                                     angle, angle + sweep, why));
  } else {
    step.story.push_back(
        fmt::format("🛰️ Überflug ({}) ohne Elevation: ab {:.1f}° {}, {}", Peer(), angle,
                    dir > 0 ? "im Uhrzeigersinn" : "gegen den Uhrzeigersinn", why));
  }
  return true;
}

void Tracker::KeepRoom(double& angle, Step& step) {
  if (!choosable_) return;
  int dir = 0;
  double need = 0;
  int enough = 1;
  if (orbit_) {
    const double sweep = orbit_->RemainingSweep(kLowElevation);
    dir = Sign(sweep);
    // Close to the zenith only a sense the rate confirms.
    if (std::fabs(sweep) > kOverhead && Sign(Rate()) != dir) dir = 0;
    need = std::fabs(sweep) - kKeepShortfall;
    enough = kShortPredictions;
  } else {
    // A pass with elevations that shows no orbit any more has set.
    if (elevations_) return;
    dir = Sign(Rate());
    // What the next start aims beyond the position, and what it coasts.
    need = std::fabs(Rate()) * kMoveSeconds + lead() + band_ + kStopShort;
  }
  const double room = RoomAhead(angle, dir);
  if (dir == 0 || room >= need) {
    short_ = 0;
    return;
  }
  if (++short_ < enough) return;
  std::optional<double> other;
  for (double c : {angle - 360, angle + 360}) {
    if (InRange(c) && RoomAhead(c, dir) >= need) other = c;
  }
  // No turn holds it: the aims stop at the end limit.
  if (!other) return;
  short_ = 0;
  step.story.push_back(fmt::format(
      "🛰️ Überflug ({}) wechselt die Umdrehung: {:.1f}° → {:.1f}°, nur {:.0f}° bis zum "
      "Endanschlag, {:.0f}° gebraucht",
      Peer(), angle, *other, room, need));
  Shift(angle, *other);
}

Step Tracker::Ordinary(double angle, const Mast& mast) const {
  Step step;
  step.angle = angle;
  // Trackers send the same position several times a second: one within 2°
  // of the target changes nothing while a move pursues it or the mast
  // stands there already.
  const bool repeat = std::fabs(angle - mast.target) < 2 &&
                      (mast.pursuing || std::fabs(mast.angle - mast.target) < 2);
  if (!repeat) step.aim = angle;
  return step;
}

Step Tracker::Follow(double angle, const Mast& mast) const {
  Step step;
  step.angle = angle;
  step.tracking = true;
  if (!std::isfinite(mast.angle)) return Ordinary(angle, mast);
  // What the position travels during a start: from its orbit where the
  // positions show one (a pass overhead speeds up), else at its rate.
  const double rate = Rate();
  const double travel = orbit_ ? orbit_->SweepWithin(kMoveSeconds) : rate * kMoveSeconds;
  const int dir = orbit_ && travel != 0 ? Sign(travel) : Sign(rate);
  // Where the mast should stand after a start: ahead of the position by
  // the lead, and by what the position travels during the start itself.
  const double stand = angle + dir * lead() + travel;
  auto within = [](double a) {
    return std::clamp(a, kLeftLimit + kAimSpare, kRightLimit - kAimSpare);
  };
  if (mast.pursuing) {
    // A start under way goes on unless the position has gone elsewhere (a
    // new satellite, a jump of the tracker).
    if (std::fabs(stand - mast.target) > lead() + band_) step.aim = within(stand);
    return step;
  }
  const double ahead = dir * (angle - mast.angle);
  const bool start = dir == 0 ? std::fabs(angle - mast.angle) > band_
                              // Out of the band ahead, or so far behind that it
                              // will not come back to the mast.
                              : ahead > band_ || ahead < -(lead() + band_);
  if (!start) return step;
  // The move stops a little short of its target, on the side it comes from.
  step.aim = within(stand + Sign(stand - mast.angle) * kStopShort);
  return step;
}

Step Tracker::Lone(double azimuth, double elevation, Clock::time_point now, const Mast& mast) {
  broken_ = false;
  have_last_ = true;
  last_at_ = now;
  tracking_ = false;
  placed_ = false;
  moving_ = false;
  short_ = 0;
  orbit_.reset();
  choosable_ = IsBearing(azimuth);
  elevations_ = elevation > 0;
  const double angle = NearestEquivalent(azimuth, mast.angle);
  last_angle_ = angle;
  samples_.clear();
  samples_.push_back({now, angle, azimuth, elevation});
  return Ordinary(angle, mast);
}

Step Tracker::Position(double azimuth, double elevation, const std::string& peer,
                       Clock::time_point now, const Mast& mast) {
  std::vector<std::string> story;
  const bool live = have_last_ && !broken_;
  const bool other = live && peer != peer_;
  if (other && Tracking(now) && (placed_ || tracking_)) {
    story.push_back(fmt::format("🛰️ Überflug ({}) beendet: Position von {}", Peer(),
                                peer.empty() ? std::string("Client") : peer));
  }
  const bool regular =
      live && !other && (now - last_at_ <= kRegular || (tracking_ && now - last_at_ <= kTrackEnd));
  // A bearing goes on from the last one, even past an end limit (the end
  // of a pass that its turn cannot hold: the aims stop at the limit).
  const double angle0 = choosable_ && IsBearing(azimuth)
                            ? last_angle_ + std::remainder(azimuth - last_angle_, 360)
                            : NearestEquivalent(azimuth, last_angle_);
  // A pass close to the zenith turns fast: a jump is what goes beyond its
  // expected step.
  double expected = 0;
  if (regular) {
    const double dt = Seconds(now - last_at_);
    expected = orbit_ ? orbit_->SweepWithin(dt) : Rate() * dt;
  }
  const bool jump = regular && std::fabs(angle0 - last_angle_) > kJump + 2 * std::fabs(expected);
  if (jump && placed_) {
    story.push_back(
        fmt::format("🛰️ Überflug ({}) beendet: Sprung auf {:.1f}°", Peer(), azimuth));
  }
  peer_ = peer;
  if (!regular || jump) {
    Step step = Lone(azimuth, elevation, now, mast);
    step.story = std::move(story);
    return step;
  }
  double angle = angle0;
  tracking_ = true;
  last_at_ = now;
  if (elevation > 0) elevations_ = true;
  const Sample& prev = samples_.back();
  if (!placed_ && !(elevation > 0) && std::fabs(azimuth - prev.azimuth) < kSameAzimuth) {
    // Waiting at the rise point: the mast stays where it is, and the turn
    // waits for the pass to move.
    if (choosable_) angle = NearestEquivalent(azimuth, mast.angle);
    samples_.clear();
    samples_.push_back({now, angle, azimuth, elevation});
    last_angle_ = angle;
    Step step = Ordinary(angle, mast);
    step.tracking = true;
    step.story = std::move(story);
    return step;
  }
  if (!moving_) {
    moving_ = true;
    moving_since_ = now;
  }
  samples_.push_back({now, angle, azimuth, elevation});
  while (samples_.size() > 2 && now - samples_.front().at > kOrbitWindow) samples_.pop_front();
  orbit_ = Predict();
  Step side;
  if (!placed_) {
    Place(angle, mast, side);
  } else {
    KeepRoom(angle, side);
  }
  if (!placed_ && !elevations_ && samples_.size() < 3) {
    // Not yet a pass: a second position goes where a lone one would.
    if (choosable_ && std::isfinite(mast.angle)) Shift(angle, NearestEquivalent(azimuth, mast.angle));
    last_angle_ = angle;
    Step step = Ordinary(angle, mast);
    step.tracking = true;
    // Within the band the mast stays, as for any tracked position.
    if (std::fabs(angle - mast.angle) <= band_) step.aim.reset();
    step.story = std::move(story);
    return step;
  }
  last_angle_ = angle;
  Step step = Follow(angle, mast);
  story.insert(story.end(), side.story.begin(), side.story.end());
  step.story = std::move(story);
  return step;
}

std::optional<std::string> Tracker::Break(const std::string& why) {
  std::optional<std::string> line;
  if (have_last_ && !broken_ && placed_) {
    line = fmt::format("🛰️ Überflug ({}) beendet: {}", Peer(), why);
  }
  broken_ = true;
  tracking_ = false;
  placed_ = false;
  moving_ = false;
  orbit_.reset();
  samples_.clear();
  return line;
}

std::optional<std::string> Tracker::Silence(Clock::time_point now) {
  if (!have_last_ || broken_ || now - last_at_ < kTrackEnd) return std::nullopt;
  return Break("10 s ohne Position");
}

}  // namespace kestrava::rotator::tracking
