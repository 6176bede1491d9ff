// How far ahead of a pass the mast waits: the positions' rate, and the
// starts the band and the lead ask for.
#include <algorithm>
#include <cmath>

#include "rotator/tracking_rules.h"

namespace kestrava::rotator::tracking {

using namespace rules;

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

}  // namespace kestrava::rotator::tracking
