// How far ahead of a pass the mast waits: the positions' rate, and the
// starts the band and the lead ask for.
#include <algorithm>
#include <cmath>
#include <vector>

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

namespace {

// The mast's speed until a run shows it: a common rotator turns once a
// minute.
constexpr double kGuessSpeed = 6;
// A run counts towards the speed when it turns at least this far between
// two positions: a short start never reaches its full speed.
constexpr double kSpeedRun = 8;
// The speed is the median of this many recent runs.
constexpr std::size_t kSpeedRuns = 5;
// How far ahead, and in what steps, the path of a fast pass is planned.
constexpr double kPlanSeconds = 120;
constexpr double kPlanStep = 0.5;
// A start the plan asks for within this time is made now: the positions
// come once a second.
constexpr double kStartAhead = 1.5;
// A planned run aims at most this far ahead along its way; where the
// mast's speed can keep the pass within kCloseError, less far: the mast,
// at full speed until its aim is near, would otherwise run ahead of a way
// that turns about as fast as it does.
constexpr double kRunAhead = 4;
constexpr double kCloseRunAhead = 2.5;
constexpr double kCloseError = 1;
// What the plan allows beyond the least error the mast's speed can keep.
constexpr double kPlanSpare = 1;

struct Span {
  double lo, hi;
};

// Whether a mast turning at `speed` can stay within `error` of `path`
// (kPlanStep apart) from some start; where it may be at each step, if so,
// in `tube`.
bool Tube(const std::vector<double>& path, double error, double speed, std::vector<Span>* tube) {
  const double step = speed * kPlanStep;
  Span s{path.back() - error, path.back() + error};
  if (tube) tube->assign(path.size(), s);
  for (std::size_t i = path.size() - 1; i-- > 0;) {
    s = {std::max(path[i] - error, s.lo - step), std::min(path[i] + error, s.hi + step)};
    if (s.lo > s.hi) return false;
    if (tube) (*tube)[i] = s;
  }
  return true;
}

}  // namespace

void Tracker::SeeMast(const Mast& mast, Clock::time_point now) {
  if (std::isfinite(mast.angle) && std::isfinite(seen_angle_)) {
    const double dt = Seconds(now - seen_at_);
    const double turned = std::fabs(mast.angle - seen_angle_);
    // Only a run the loop made: a mast that stands has no speed to show.
    const bool run = mast.pursuing || seen_pursuing_;
    if (run && dt > 0 && dt <= 2 && turned >= kSpeedRun) {
      speeds_.push_back(turned / dt);
      if (speeds_.size() > kSpeedRuns) speeds_.erase(speeds_.begin());
    }
  }
  seen_angle_ = mast.angle;
  seen_pursuing_ = mast.pursuing;
  seen_at_ = now;
}

double Tracker::MastSpeed() const {
  // The median of the recent runs, the guess filling the places of the
  // runs not yet seen: one bad reading (which shows as two runs, there and
  // back) moves it little, and three runs alike decide it.
  std::vector<double> v = speeds_;
  v.resize(kSpeedRuns, kGuessSpeed);
  std::sort(v.begin(), v.end());
  return v[kSpeedRuns / 2];
}

bool Tracker::Corner(double angle, const Mast& mast, std::optional<double>& aim) {
  std::vector<double> path;
  if (orbit_) path = orbit_->Path(kPlanSeconds, kPlanStep);
  path.insert(path.begin(), 0.0);
  for (double& a : path) a += angle;
  const double speed = MastSpeed();
  double fastest = 0;
  for (std::size_t i = 1; i < path.size(); ++i)
    fastest = std::max(fastest, std::fabs(path[i] - path[i - 1]) / kPlanStep);
  outrun_ = fastest > speed;
  if (!outrun_) {
    corner_.reset();
    return false;
  }
  // Between positions the plan is left as it is: its starts come on the
  // positions' beat, early enough for the mast to gather speed.
  if (since_ > 0) return true;
  // The least error the mast's speed can keep, and the tube of that width
  // (with a little to spare) along the path.
  double lo = 0, hi = 180;
  for (int i = 0; i < 30; ++i) {
    const double mid = (lo + hi) / 2;
    (Tube(path, mid, speed, nullptr) ? hi : lo) = mid;
  }
  std::vector<Span> tube;
  Tube(path, hi + kPlanSpare, speed, &tube);
  // A planned run under way goes on to what comes next rather than stop
  // and start again: a stop and a start cost two seconds.
  const bool running = corner_ && mast.pursuing && std::fabs(mast.target - *corner_) < 1e-6;
  const double ahead = running ? kStartAhead + kMoveSeconds : kStartAhead;
  // The lazy way through the tube from the mast (from its aim while a
  // start of the band's is under way): it moves only when the tube leaves
  // it behind.
  const double at = mast.pursuing && !running ? mast.target : mast.angle;
  std::vector<double> way;
  double x = at;
  std::size_t from = tube.size();
  for (std::size_t i = 0; i < tube.size(); ++i) {
    x = std::clamp(x, tube[i].lo, tube[i].hi);
    way.push_back(x);
    if (from == tube.size() && std::fabs(x - at) > band_) from = i;
  }
  // The run that way asks for: on until it slows to a third of the speed
  // for a second.
  std::size_t to = from;
  int dir = 0;
  if (from < tube.size() && from * kPlanStep <= ahead) {
    dir = Sign(way[from] - at);
    int slow = 0;
    for (std::size_t k = from + 1; k < way.size(); ++k) {
      const double moved = (way[k] - way[k - 1]) * dir;
      if (moved < 0) break;
      if (moved >= speed * kPlanStep / 3) {
        to = k;
        slow = 0;
      } else if (++slow * kPlanStep >= 1) {
        break;
      }
    }
    // A slow run is the band's: it keeps the mast close to the position.
    if (std::fabs(way[to] - at) < speed / 2 * (to + 1) * kPlanStep) dir = 0;
  }
  // A planned run never turns back: the position it runs ahead of comes
  // through (the orbit, fitted anew each second, moves a little).
  if (running && dir == -Sign(*corner_ - mast.angle)) dir = 0;
  if (dir == 0) {
    // Nothing to start yet: a run under way goes on, else the band decides.
    if (running) return true;
    corner_.reset();
    return false;
  }
  // Not beyond where that way is a few seconds on: the mast, which slows
  // as it nears its aim, keeps to the way's pace.
  const double run_ahead = hi < kCloseError ? kCloseRunAhead : kRunAhead;
  to = std::min<std::size_t>(to, from + static_cast<std::size_t>(run_ahead / kPlanStep));
  const double target =
      std::clamp(way[to] + dir * kStopShort, kLeftLimit + kAimSpare, kRightLimit - kAimSpare);
  if (mast.pursuing && corner_ && std::fabs(target - mast.target) <= 0.5) return true;
  corner_ = target;
  aim = target;
  return true;
}

Step Tracker::Follow(double angle, const Mast& mast) {
  Step step;
  step.angle = angle;
  step.tracking = true;
  if (!std::isfinite(mast.angle)) return Ordinary(angle, mast);
  // Close to the zenith the azimuth turns faster than the mast: it starts
  // ahead of time, so that it passes the position halfway through the fast
  // part, and as far as the path it can keep to allows.
  if (Corner(angle, mast, step.aim)) return step;
  // What the position travels during a start: from its orbit where the
  // positions show one (a pass overhead speeds up), else at its rate.
  const double rate = Rate();
  const double travel = Travel(kMoveSeconds);
  const int dir = orbit_ && travel != 0 ? Sign(travel) : Sign(rate);
  // Where the mast should stand after a start: ahead of the position by
  // the lead, and by what the position travels during the start itself.
  const double stand = angle + dir * lead() + travel;
  auto within = [](double a) {
    return std::clamp(a, kLeftLimit + kAimSpare, kRightLimit - kAimSpare);
  };
  if (mast.pursuing) {
    // A start under way goes on unless the position has gone elsewhere (a
    // new satellite, a jump of the tracker). Where the pass turns about as
    // fast as the mast (but not faster: the plan's runs have their own
    // aims), the aim moves on with it as soon as it falls a band behind: a
    // move slows as it nears its aim, and the pass would get away.
    const bool fast = std::fabs(travel) / kMoveSeconds > band_ / 2 && !outrun_;
    const bool ahead = Sign(stand - mast.target) == dir;
    const double slack = fast && ahead ? band_ : lead() + band_;
    if (std::fabs(stand - mast.target) > slack) step.aim = within(stand);
    return step;
  }
  // A position that turns more than half the band a second is judged where
  // it is half way to the next one (between positions, half way to the
  // loop's next look): a start only once it is out of the band would come
  // late.
  const double per_second = std::fabs(travel) / kMoveSeconds;
  const double beat = since_ > 0 ? Seconds(kBetween) : 1;
  const double ahead =
      dir * (angle - mast.angle) + (per_second > band_ / 2 ? per_second * beat / 2 : 0);
  const bool start = dir == 0 ? std::fabs(angle - mast.angle) > band_
                              // Out of the band ahead, or so far behind that it
                              // will not come back to the mast.
                              : ahead > band_ || ahead < -(lead() + band_);
  if (!start) return step;
  // The move stops a little short of its target, on the side it comes from.
  step.aim = within(stand + Sign(stand - mast.angle) * kStopShort);
  return step;
}

double Tracker::Travel(double seconds) const {
  if (!orbit_) return Rate() * seconds;
  const double before = since_ > 0 ? orbit_->SweepWithin(since_) : 0;
  return orbit_->SweepWithin(since_ + seconds) - before;
}

bool Tracker::Fast() const {
  return corner_.has_value() || std::fabs(Travel(kMoveSeconds)) / kMoveSeconds > band_ / 2;
}

void Tracker::AskAgain(Step& step, Clock::time_point now) const {
  // Not beyond the time a position may be late: without positions the
  // prediction is no track.
  if (placed_ && Fast() && now + kBetween - last_at_ <= kRegular) step.again = now + kBetween;
}

Step Tracker::Between(Clock::time_point now, const Mast& mast) {
  if (broken_ || !placed_ || !tracking_ || !std::isfinite(mast.angle)) return {};
  const double dt = Seconds(now - last_at_);
  if (!(dt > 0) || now - last_at_ > kRegular) return {};
  const double angle = last_angle_ + (orbit_ ? orbit_->SweepWithin(dt) : Rate() * dt);
  since_ = dt;
  Step step = Follow(angle, mast);
  AskAgain(step, now);
  since_ = 0;
  return step;
}

}  // namespace kestrava::rotator::tracking
