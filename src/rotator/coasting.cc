#include "rotator/coasting.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "rotator/drive.h"
#include "rotator/rules.h"

namespace kestrava::rotator {

using hardware::Direction;

namespace {

// The lag a side's stops on file give: the stop at the highest duty, where
// the mast is likeliest to have turned at the duty's own rate, so that the
// ramp down's pull was that rate times its work over the duty.
std::optional<double> LagOf(const std::map<int, double>& seconds) {
  if (seconds.empty()) return std::nullopt;
  const auto& [duty, s] = *seconds.rbegin();
  if (duty <= 0) return std::nullopt;
  return s - SoftStopWork(duty) / duty;
}

}  // namespace

Coasting::Coasting(EventLoop& loop, Read read, std::function<bool()> standing,
                   std::function<void(double)> settled)
    : read_(std::move(read)),
      standing_(std::move(standing)),
      settled_(std::move(settled)),
      timer_(loop),
      store_(loop) {}

void Coasting::KeepIn(std::string filename, hardware::Coasting learned) {
  learned_[0] = learned.left;
  learned_[1] = learned.right;
  lag_[0] = LagOf(learned_[0]);
  lag_[1] = LagOf(learned_[1]);
  store_.KeepIn(std::move(filename), learned);
}

double Coasting::Degrees(Direction d, double rate, double ramp) const {
  // A direction not learned yet borrows the other's: the same array.
  const int side = d == Direction::Right ? 1 : 0;
  const std::optional<double>& lag = lag_[side] ? lag_[side] : lag_[1 - side];
  if (!lag) return 0;
  return std::max(0.0, rate * *lag + ramp);
}

void Coasting::Decided(double degrees, Direction dir, int duty, double rate, double ramp,
                       bool teaches) {
  on_ = true;
  teaches_ = teaches;
  dir_ = dir;
  duty_ = duty;
  rate_ = rate;
  ramp_ = ramp;
  from_ = degrees;
  last_ = degrees;
  readings_ = 0;
}

void Coasting::MotorStands() {
  if (on_) timer_.After(kControlPause, [this] { ReadOn(); });
}

void Coasting::Forget() {
  on_ = false;
  timer_.Cancel();
}

void Coasting::ReadOn() {
  read_([this](const Reading& r) { Measure(r); });
}

void Coasting::Measure(const Reading& r) {
  if (!on_ || !standing_()) return;
  if (r.err || !std::isfinite(r.degrees)) {
    on_ = false;
    return;
  }
  // A heavy array creeps on slowly at the end of its coast: it stands once
  // it turns less than 0.25°/s, a third of a degree before it comes to rest.
  const bool standing = readings_ > 0 && std::fabs(r.degrees - last_) < 0.05;
  last_ = r.degrees;
  if (!standing && ++readings_ < 100) {
    timer_.After(kControlPause, [this] { ReadOn(); });
    return;
  }
  on_ = false;
  if (!standing) return;
  const bool right = dir_ == Direction::Right;
  const double coasted = (r.degrees - from_) * (right ? 1 : -1);
  if (coasted >= 0 && teaches_) Learn(right ? 1 : 0, coasted);
  if (settled_) settled_(r.degrees);
}

void Coasting::Learn(int side, double coasted) {
  double& seconds = learned_[side][duty_];
  const double measured = coasted / rate_;
  seconds = seconds == 0 ? measured : 0.5 * seconds + 0.5 * measured;
  // What the ramp down's pull gave is not the mast's own: the rest is its
  // lag. Below 0 when the motor turns less than its speed at low duty.
  std::optional<double>& lag = lag_[side];
  const double lag_measured = (coasted - ramp_) / rate_;
  lag = lag ? 0.5 * *lag + 0.5 * lag_measured : lag_measured;
  log::Printf("📏 Nachlauf {} bei {}%: {:.1f}° ({:.2f} s, gelernt {:.2f} s)",
              side == 1 ? "rechts" : "links", duty_, coasted, measured, seconds);
  store_.Save(Learned());
}

}  // namespace kestrava::rotator
