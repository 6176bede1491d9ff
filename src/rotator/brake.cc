/*
 * Moves the brake through its states with a single timer, which each waiting step sets for the
 * next one. ReadyToDrive starts the release and refuses the run; when the timer fires, go_on_ is
 * called, and asking again then finds the brake released. RunEnded starts the settling, whose
 * angle readings come back by callback, possibly after the state has moved on, so each is checked
 * before it counts.
 */
#include "rotator/brake.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "hardware/motor.h"
#include "platform/log.h"
#include "rotator/control.h"

namespace kestrava::rotator {
namespace {

using namespace std::chrono_literals;

// The angle counts as steady when two readings this far apart differ by
// less than kSteadyAngle.
constexpr auto kSettlePause = 200ms;
constexpr double kSteadyAngle = 0.1;
// A mast that does not come to rest in 10 s (or whose angle cannot be read)
// gets the brake all the same: left released it turns with the wind.
constexpr int kSettleReadings = 50;
constexpr auto kLongestTime = std::chrono::milliseconds(10000);

}  // namespace

void Brake::Wire(ReadAngle read, std::function<void()> go_on) {
  read_ = std::move(read);
  go_on_ = std::move(go_on);
}

void Brake::SetTimes(std::chrono::milliseconds release, std::chrono::milliseconds engage) {
  // Times are pulled into 0 to 10 s: 12000 ms becomes 10000, -5 becomes 0.
  release = std::clamp(release, std::chrono::milliseconds(0), kLongestTime);
  engage = std::clamp(engage, std::chrono::milliseconds(0), kLongestTime);
  if (release != release_) {
    log::Printf("⚙️  Bremse lösen vor dem Fahren: {} ms → {} ms", release_.count(), release.count());
    release_ = release;
  }
  if (engage != engage_) {
    log::Printf("⚙️  Bremse anziehen nach dem Stillstand: {} ms → {} ms", engage_.count(),
                engage.count());
    engage_ = engage;
  }
}

bool Brake::ReadyToDrive() {
  if (closed_) return false;
  if (!motor_.HasBrake()) return true;
  switch (state_) {
    case State::Applied:
      state_ = State::Releasing;
      motor_.SetBrakeReleased(true);
      log::Printf("🔓 Bremse gelöst – Motor fährt in {} ms", release_.count());
      timer_.After(release_, [this] { Released(); });
      return false;
    case State::Releasing:
      return false;
    case State::Released:
    case State::Settling:
    case State::Engaging:
      // The brake line is still released in these three states, so the run need not wait;
      // cancelling the timer keeps a pending Apply from braking the moving mast.
      timer_.Cancel();
      reading_ = false;
      state_ = State::Released;
      running_ = true;
      return true;
  }
  return false;
}

void Brake::Released() {
  state_ = State::Released;
  if (go_on_) go_on_();
}

void Brake::RunEnded() {
  if (!motor_.HasBrake() || closed_) return;
  running_ = false;
  if (at_once_) return Apply();
  if (state_ != State::Released) return;
  state_ = State::Settling;
  ++settle_;
  settle_last_.reset();
  settle_readings_ = 0;
  timer_.After(kSettlePause, [this] { Settle(); });
}

void Brake::Settle() {
  if (state_ != State::Settling || reading_) return;
  reading_ = true;
  read_([this, settle = settle_](std::optional<double> angle) {
    // A late answer returns before touching reading_, which may by now belong to a newer settling.
    if (closed_ || settle != settle_ || state_ != State::Settling) return;
    reading_ = false;
    const bool steady = angle && settle_last_ && std::fabs(*angle - *settle_last_) < kSteadyAngle;
    settle_last_ = angle;
    // A failed reading empties settle_last_, so being steady takes two good ones in a row: 120.00
    // then 120.05 engages, 120.0 then 120.3 reads again.
    if (steady || ++settle_readings_ >= kSettleReadings) return Engage();
    timer_.After(kSettlePause, [this] { Settle(); });
  });
}

void Brake::Engage() {
  state_ = State::Engaging;
  timer_.After(engage_, [this] { Apply(); });
}

void Brake::ApplyWhenStanding() {
  if (!motor_.HasBrake() || closed_) return;
  if (running_) {
    at_once_ = true;
    return;
  }
  Apply();
}

void Brake::Apply() {
  // During Releasing this also drops the waiting run, as go_on_ is then not called.
  timer_.Cancel();
  reading_ = false;
  at_once_ = false;
  if (state_ == State::Applied) return;
  state_ = State::Applied;
  motor_.SetBrakeReleased(false);
  log::Line("🔒 Bremse angezogen");
}

void Brake::Shutdown() {
  // The brake line stays as it is, and RunEnded and ApplyWhenStanding do nothing from here on, so
  // a last apply has to come before.
  closed_ = true;
  timer_.Cancel();
  reading_ = false;
}

void Rotator::SetBrakeTimes(std::chrono::milliseconds release, std::chrono::milliseconds engage) {
  loop_.Post([control = control_.get(), release, engage] {
    control->SetBrakeTimes(release, engage);
  });
}

}  // namespace kestrava::rotator
