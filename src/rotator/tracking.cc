#include "rotator/tracking.h"

#include <initializer_list>

#include "rotator/rules.h"

namespace kestrava::rotator::tracking {
namespace {

// The positions the rate is taken from.
constexpr auto kRateWindow = std::chrono::seconds(10);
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

// Whether a bearing in 0…360 has another equivalent within the end limits.
bool HasOtherEquivalent(double first) {
  return InRange(first - 360) || InRange(first + 360);
}

int Sign(double v) {
  return v > 0 ? 1 : v < 0 ? -1 : 0;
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

double Tracker::Rate() const {
  if (samples_.size() < 2) return 0;
  const Clock::time_point t0 = samples_.front().at;
  const double span = std::chrono::duration<double>(samples_.back().at - t0).count();
  if (span < 0.5) return 0;
  // Least squares over the recent positions: one late or rounded position
  // moves it little.
  double st = 0, sa = 0, stt = 0, sta = 0;
  const double n = static_cast<double>(samples_.size());
  for (const Sample& s : samples_) {
    const double t = std::chrono::duration<double>(s.at - t0).count();
    st += t;
    sa += s.angle;
    stt += t * t;
    sta += t * s.angle;
  }
  const double den = n * stt - st * st;
  if (den <= 0) return 0;
  const double rate = (n * sta - st * sa) / den;
  return std::fabs(rate) < kMinRate ? 0 : rate;
}

double Tracker::Place(double azimuth) const {
  return NearestEquivalent(azimuth, last_angle_);
}

void Tracker::MaybeRelocate(double& angle) {
  if (!may_relocate_) return;
  const int dir = Sign(Rate());
  if (dir == 0) return;  // not yet: the direction decides
  may_relocate_ = false;
  auto room = [dir](double a) { return dir > 0 ? kRightLimit - a : a - kLeftLimit; };
  if (room(angle) >= kRoom) return;
  for (double other : {angle - 360, angle + 360}) {
    if (!InRange(other) || room(other) < kRoom) continue;
    const double shift = other - angle;
    for (Sample& s : samples_) s.angle += shift;
    angle = other;
    return;
  }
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
  const double rate = Rate();
  const int dir = Sign(rate);
  // Where the mast should stand after a start: ahead of the position by
  // the lead, and by what the position travels during the start itself.
  const double stand = angle + dir * lead() + rate * kMoveSeconds;
  if (mast.pursuing) {
    // A start under way goes on unless the position has gone elsewhere (a
    // new satellite, a jump of the tracker).
    if (std::fabs(stand - mast.target) > lead() + band_) step.aim = stand;
    return step;
  }
  const double ahead = dir * (angle - mast.angle);
  const bool start = dir == 0 ? std::fabs(angle - mast.angle) > band_
                              // Out of the band ahead, or so far behind that it
                              // will not come back to the mast.
                              : ahead > band_ || ahead < -(lead() + band_);
  if (!start) return step;
  // The move stops a little short of its target, on the side it comes from.
  step.aim = stand + Sign(stand - mast.angle) * kStopShort;
  return step;
}

Step Tracker::Position(double azimuth, Clock::time_point now, const Mast& mast) {
  const bool bearing = IsBearing(azimuth);
  const bool fresh = broken_ || !have_last_ || now - last_at_ >= kFresh;
  // Two positions close in time start a track; once under way it goes on
  // while the positions keep coming, however unevenly.
  const bool regular =
      !fresh && (now - last_at_ <= kRegular || (tracking_ && now - last_at_ <= kTrackEnd));
  const double previous = last_angle_;
  have_last_ = true;
  last_at_ = now;
  if (fresh) {
    broken_ = false;
    tracking_ = false;
    held_.reset();
    samples_.clear();
    may_relocate_ = bearing;
    const double angle = bearing ? FirstTurn(azimuth) : azimuth;
    last_angle_ = angle;
    samples_.push_back({now, angle});
    if (bearing && HasOtherEquivalent(angle)) {
      held_ = angle;
      Step step;
      step.angle = angle;
      step.hold = true;
      return step;
    }
    return Ordinary(angle, mast);
  }
  double angle = NearestEquivalent(azimuth, previous);
  if (!regular || std::fabs(angle - previous) > kJump) {
    // After a pause or a jump: an ordinary target, and perhaps the start of
    // another track on the same turn.
    tracking_ = false;
    held_.reset();
    samples_.clear();
    samples_.push_back({now, angle});
    last_angle_ = angle;
    return Ordinary(angle, mast);
  }
  held_.reset();
  tracking_ = true;
  samples_.push_back({now, angle});
  while (samples_.size() > 2 && now - samples_.front().at > kRateWindow) samples_.pop_front();
  MaybeRelocate(angle);
  last_angle_ = angle;
  return Follow(angle, mast);
}

Step Tracker::HoldOver(const Mast& mast) {
  if (!held_) return Step{last_angle_, false, false, std::nullopt};
  // A lone position: the equivalent nearest the mast.
  const double angle = NearestEquivalent(*held_, mast.angle);
  held_.reset();
  may_relocate_ = false;
  last_angle_ = angle;
  samples_.clear();
  samples_.push_back({last_at_, angle});
  return Ordinary(angle, mast);
}

void Tracker::Break() {
  broken_ = true;
  tracking_ = false;
  held_.reset();
  samples_.clear();
}

}  // namespace kestrava::rotator::tracking
