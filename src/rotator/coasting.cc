#include "rotator/coasting.h"

#include <cmath>

#include "platform/log.h"
#include "rotator/rules.h"

namespace kestrava::rotator {

using hardware::Direction;

Coasting::Coasting(EventLoop& loop, Read read, std::function<bool()> standing)
    : read_(std::move(read)), standing_(std::move(standing)), timer_(loop), store_(loop) {}

void Coasting::KeepIn(std::string filename, hardware::Coasting learned) {
  learned_[0] = learned.left;
  learned_[1] = learned.right;
  store_.KeepIn(std::move(filename), learned);
}

double Coasting::Seconds(Direction d, int at_duty) const {
  // A direction not learned yet borrows the other's: the same array.
  const int side = d == Direction::Right ? 1 : 0;
  const auto& learned = learned_[side].empty() ? learned_[1 - side] : learned_[side];
  if (learned.empty()) return 0;
  // The duty learned nearest to this one.
  auto it = learned.lower_bound(at_duty);
  if (it == learned.end()) --it;
  return it->second;
}

void Coasting::Decided(const Reading& r, Direction dir, int duty, double rate) {
  on_ = true;
  dir_ = dir;
  duty_ = duty;
  rate_ = rate;
  from_ = r.degrees;
  last_ = r.degrees;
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
  const bool standing = readings_ > 0 && std::fabs(r.degrees - last_) < 0.1;
  last_ = r.degrees;
  if (!standing && ++readings_ < 100) {
    timer_.After(kControlPause, [this] { ReadOn(); });
    return;
  }
  on_ = false;
  if (!standing) return;
  const bool right = dir_ == Direction::Right;
  const double coasted = (r.degrees - from_) * (right ? 1 : -1);
  if (coasted < 0) return;
  double& seconds = learned_[right ? 1 : 0][duty_];
  const double measured = coasted / rate_;
  seconds = seconds == 0 ? measured : 0.5 * seconds + 0.5 * measured;
  log::Printf("📏 Nachlauf {} bei {}%: {:.1f}° ({:.2f} s, gelernt {:.2f} s)",
              right ? "rechts" : "links", duty_, coasted, measured, seconds);
  store_.Save(Learned());
}

}  // namespace kestrava::rotator
