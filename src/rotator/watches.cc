#include "rotator/watches.h"

#include <cmath>

#include "rotator/drive.h"
#include "rotator/rules.h"

namespace kestrava::rotator {
namespace {

using namespace std::chrono_literals;

// Where the soft stop for an end limit begins: what the mast turns until
// the next reading is judged (a conversion and the loop's own delay), and
// this much besides.
constexpr double kReactionSeconds = 0.03;
constexpr double kLimitMargin = 0.25;
// The wrong-way watch keeps a reading at most this often.
constexpr auto kWayInterval = 50ms;
// The rotor counts as blocked when, driven at a duty of 30 or more, it turns
// less than 1° in 5 s.
constexpr int kStallDuty = 30;
constexpr double kStallAngle = 1;
constexpr auto kStallTime = 5s;
// The rotor turns the wrong way when, driven at a duty of 30 or more, its
// angle moves more than 3° against the commanded direction within 2 s.
constexpr double kWrongWayAngle = 3;
constexpr auto kWrongWayTime = 2s;

}  // namespace

void Watches::Reset() {
  stall_window_ = false;
  recent_.clear();
}

void Watches::BeginRun() {
  guard_logged_ = false;
  Reset();
}

bool Watches::FirstLine() {
  if (guard_logged_) return false;
  guard_logged_ = true;
  return true;
}

bool Watches::LimitAhead(const Reading& r, const Drive& drive, int at_duty) const {
  if (drive.phase() != Phase::Driving || drive.direction() == Direction::Stop) return false;
  const double k = drive.speed().DegreesPerDutySecond();
  // What a soft stop from this duty coasts: each step of the ramp down
  // lasts its pause at its duty, and the mast's speed follows the duty.
  double steps = 0;
  for (int d = at_duty; d > 0; d -= kRampDownStep) steps += d;
  const double coast = k * steps * std::chrono::duration<double>(kRampDownDelay).count();
  const double age = std::chrono::duration<double>(loop_.Now() - r.sampled).count();
  // Until the next reading the mast still turns at the duty there is.
  const double ahead = k * drive.duty() * (age + kReactionSeconds) + coast + kLimitMargin;
  return drive.direction() == Direction::Right ? r.degrees + ahead >= kRightLimit
                                               : r.degrees - ahead <= kLeftLimit;
}

Verdict Watches::Check(const Reading& r, const Run& run) {
  const Drive& drive = run.drive;
  if (r.err || r.seq == 0 || drive.phase() == Phase::Idle || drive.Stopping()) return {};
  // An angle that is none, or a calibration that stopped being one: only
  // the dead-man motion, which the operator watches, goes on.
  if (!std::isfinite(r.degrees) || (!run.calibrated && !run.dead_man)) return {Verdict::BadAngle};
  if (LimitAhead(r, drive, drive.duty())) {
    // A move to a target within the range slows down by itself as it
    // arrives: near an end it runs at the highest duty from which it can
    // still stop before the end, at once lower, as its own steps are.
    if (run.moving) {
      int d = drive.duty() - kRampDownStep;
      while (d > 0 && LimitAhead(r, drive, d)) d -= kRampDownStep;
      if (d > 0) return {Verdict::SlowDown, d};
    }
    // Otherwise the soft stop now, early enough that the mast stands at
    // the end, not past it.
    return {Verdict::LimitStop};
  }
  if (drive.phase() != Phase::Driving || drive.duty() < kStallDuty) {
    Reset();  // too little drive to judge
    return {};
  }
  if (r.seq <= judged_seq_) return {};  // judged already
  judged_seq_ = r.seq;
  // The wrong way: the dead-man motion is left to the operator who holds
  // it, since it is how the ends are reached when the angle runs backwards.
  if (!run.dead_man) {
    const double sign = drive.direction() == Direction::Right ? 1 : -1;
    while (!recent_.empty() && r.at - recent_.front().at > kWrongWayTime) recent_.pop_front();
    for (const Seen& s : recent_) {
      if ((r.degrees - s.degrees) * sign < -kWrongWayAngle) {
        guard_logged_ = true;
        return {Verdict::WrongWay};
      }
    }
    if (recent_.empty() || r.at - recent_.back().at >= kWayInterval) {
      recent_.push_back({r.at, r.degrees});
    }
  }
  if (!stall_window_ || std::fabs(r.degrees - stall_angle_) >= kStallAngle) {
    stall_window_ = true;
    stall_angle_ = r.degrees;
    stall_since_ = r.at;
  } else if (r.at - stall_since_ >= kStallTime) {
    guard_logged_ = true;
    return {Verdict::Stall};
  }
  return {};
}

}  // namespace kestrava::rotator
