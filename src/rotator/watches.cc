// The watches that end a run nobody ends otherwise: the limit watch keeps
// the motor's end-limit angle fresh and stops a run whose angle is not
// finite or that does not turn; the dead-man watch ends a held motion whose
// request stops coming.
#include "rotator/rotator.h"

#include <cmath>

#include "hardware/motor.h"
#include "platform/log.h"
#include "rotator/rules.h"

namespace kestrava::rotator {
namespace {

using hardware::Direction;
using Clock = std::chrono::steady_clock;

// The limit watch reads when nobody else has for this long.
constexpr auto kWatchInterval = std::chrono::milliseconds(200);
// The rotor counts as blocked when, driven at a duty of 30 or more, it turns
// less than 1° in 5 s.
constexpr int kStallDuty = 30;
constexpr double kStallAngle = 1;
constexpr auto kStallTime = std::chrono::seconds(5);

}  // namespace

bool Rotator::EnsureHoldWatch() {
  std::lock_guard lock(hold_start_mu_);
  if (!hold_watch_started_) hold_watch_started_ = tasks_.Spawn([this] { HoldWatchLoop(); });
  return hold_watch_started_;
}

bool Rotator::ContinueHold(Direction dir) {
  const auto snap = motor_.Inspect();
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  if (hold_dir_ != dir || now >= hold_deadline_ || !snap.running ||
      (hold_run_ != 0 && hold_run_ != snap.run)) {
    return false;
  }
  hold_deadline_ = now + kHoldLimit;
  return true;
}

void Rotator::HoldWatchLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closing_) return;
    if (hold_dir_ == Direction::Stop) {
      hold_cv_.wait(lock);
      continue;
    }
    if (Clock::now() < hold_deadline_) {
      hold_cv_.wait_until(lock, hold_deadline_);
      continue;
    }
    // No repeat in time: the caller is gone, the motion ends.
    const std::uint32_t run = hold_run_;
    hold_dir_ = Direction::Stop;
    lock.unlock();
    const auto snap = motor_.Inspect();
    if (snap.running && (run == 0 || run == snap.run)) SpawnStop([this] { motor_.StopSoft(); });
    lock.lock();
  }
}

bool Rotator::ClaimGuardLine() {
  const auto snap = motor_.Inspect();
  std::lock_guard lock(mu_);
  if (!snap.running) return true;
  if (guarded_run_ == snap.run) return false;
  guarded_run_ = snap.run;
  return true;
}

void Rotator::GuardStop(const char* line) {
  log::Line(line);
  StopMotion();
}

void Rotator::KickLimitWatch() {
  {
    std::lock_guard lock(watch_mu_);
    watch_kicked_ = true;
  }
  watch_cv_.notify_one();
}

void Rotator::StartLimitWatch() {
  tasks_.Spawn([this] { LimitWatchLoop(); });
}

void Rotator::LimitWatchLoop() {
  for (;;) {
    {
      // Asleep while the motor stands: nothing to watch, no wake-ups.
      std::unique_lock lock(watch_mu_);
      watch_cv_.wait(lock, [this] { return watch_kicked_ || closing_; });
      if (closing_) return;
      watch_kicked_ = false;
    }
    // The stall window: where and when the rotor was last seen to turn by 1°.
    bool window = false;
    double window_angle = 0;
    Clock::time_point window_start;
    std::uint32_t stopped_run = 0;  // the run this watch has stopped
    while (motor_.IsRunning() && !closing_) {
      const auto last = Clock::time_point(Clock::duration(last_reading_.load()));
      const auto due = last + kWatchInterval;
      if (Clock::now() >= due) {
        // Nobody else read lately: read here; the next pass looks at it.
        const Reading reading = ReadSensor();
        if (reading.err) {
          log::Printf("Fehler beim Lesen des Winkels: {}", reading.err);
          motor_.StopSoft();
          break;
        }
        continue;
      }
      // The latest reading, whoever took it.
      const double angle = motor_.CurrAngle();
      const auto snap = motor_.Inspect();
      if (snap.running && snap.run != stopped_run) {
        if (!std::isfinite(angle)) {
          stopped_run = snap.run;
          if (ClaimGuardLine()) GuardStop(kBadAngleLine);
        } else if (snap.duty >= kStallDuty && snap.driving) {
          if (!window || std::fabs(angle - window_angle) >= kStallAngle) {
            window = true;
            window_angle = angle;
            window_start = last;
          } else if (last - window_start >= kStallTime) {
            stopped_run = snap.run;
            if (ClaimGuardLine()) GuardStop("❌ Rotor blockiert – Motor gestoppt");
          }
        } else {
          window = false;  // ramping or at an end limit: no drive to judge
        }
      }
      // A kick does not cut the pause short; Close does.
      std::unique_lock lock(watch_mu_);
      watch_cv_.wait_until(lock, due, [this] { return closing_.load(); });
    }
  }
}

}  // namespace kestrava::rotator
