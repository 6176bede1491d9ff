#include "rotator/speed.h"

#include <algorithm>
#include <cmath>

namespace kestrava::rotator {
namespace {

using namespace std::chrono_literals;

// The speed is measured over the readings of about this long, once the
// duty's integral over them is at least kMinWork percent-seconds (half a
// second at 10 %): less would be the converter's noise.
constexpr auto kMotionWindow = 400ms;
constexpr double kMinWork = 5;
// Before any run has measured the speed: a fast rotator, 30°/s at full
// duty, so that a first run near an end stops early rather than late.
constexpr double kGuessDegreesPerDutySecond = 0.3;
// A duty held this long has a heavy array turning at the duty's speed.
constexpr auto kSettled = 2s;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

void SpeedMeter::Begin(Clock::time_point now) {
  duty_work_ = 0;
  duty_at_ = now;
  motion_.clear();
  run_rate_ = 0;
  run_settled_ = {};
}

void SpeedMeter::DutyChanges(int old_duty, Clock::time_point now) {
  duty_work_ += old_duty * Seconds(now - duty_at_);
  duty_at_ = now;
}

void SpeedMeter::Note(const Reading& r, int duty, hardware::Direction dir) {
  if (!std::isfinite(r.degrees)) return;
  const double work = duty_work_ + duty * Seconds(r.sampled - duty_at_);
  motion_.push_back({r.sampled, r.degrees, work});
  while (motion_.size() > 2 && r.sampled - motion_[1].at >= kMotionWindow) motion_.pop_front();
  const Motion& from = motion_.front();
  const double worked = work - from.work;
  if (worked < kMinWork) return;
  // Turning the wrong way, or not at all, is no speed: the watches judge
  // that, and the limit ahead is not approached.
  const double sign = dir == hardware::Direction::Right ? 1 : -1;
  run_rate_ = std::max(0.0, (r.degrees - from.degrees) * sign / worked);
  if (from.at >= duty_at_ && run_rate_ > 0 && from.at - duty_at_ >= run_settled_.held) {
    run_settled_ = {run_rate_, from.at - duty_at_};
  }
}

void SpeedMeter::End() {
  if (run_rate_ > 0) learned_rate_ = run_rate_;
  if (run_settled_.rate > 0 && Better(run_settled_, settled_)) settled_ = run_settled_;
  motion_.clear();
}

bool SpeedMeter::Better(const Settled& run, const Settled& kept) {
  return run.rate > 0 && run.held >= std::min<Clock::duration>(kept.held, kSettled);
}

double SpeedMeter::DegreesPerDutySecond() const {
  if (run_rate_ > 0) return run_rate_;
  if (learned_rate_ > 0) return learned_rate_;
  return kGuessDegreesPerDutySecond;
}

double StepRate::Note(const Reading& r, hardware::Direction dir, bool towards) {
  double over = 0;  // over the last step
  double span = 0;
  if (towards && last_ != Clock::time_point{} && r.sampled > last_) {
    span = Seconds(r.sampled - last_);
    over = (r.degrees - degrees_) * (dir == hardware::Direction::Right ? 1 : -1) / span;
  }
  double rate = over;
  // The rate over a step is the rate at its middle; on by the change since
  // the middle of the step before.
  if (over > 0 && rate_ > 0) rate = over + (over - rate_) * span / (span + span_);
  last_ = r.sampled;
  degrees_ = r.degrees;
  rate_ = over;
  span_ = span;
  return std::max(0.0, rate);
}

}  // namespace kestrava::rotator
