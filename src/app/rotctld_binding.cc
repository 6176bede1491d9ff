#include "app/rotctld_binding.h"

#include <chrono>
#include <cmath>

#include "rotator/rotator.h"
#include "rotctld/target.h"

namespace kestrava::app {
namespace {

using rotctld::Code;
// Trackers poll the position ten times a second each; a reading this fresh,
// whoever took it, answers them all.
constexpr auto kFreshReading = std::chrono::milliseconds(100);

Code CodeOf(const rotator::Outcome& o) {
  if (!o) return Code::kOk;
  return o.fault == rotator::Fault::BadInput ? Code::kInvalid : Code::kIo;
}

}  // namespace

RotctldBinding::RotctldBinding(rotator::Rotator& core, double park) : core_(core), park_(park) {}

Code RotctldBinding::SetPosition(double azimuth) {
  // The bearing is placed near where the mast stands now; without a real
  // angle it goes to its first turn.
  const rotator::AngleStatus s = core_.RecentStatus(kFreshReading);
  const double current = s.failure ? NAN : s.angle;
  const rotator::Rotator::Pursuit p = core_.CurrentPursuit();
  const rotctld::TargetPlan plan = rotctld::PlanTarget(azimuth, current, p.target, p.pursuing);
  if (plan.repeat) return Code::kOk;
  return CodeOf(core_.SetTarget(plan.angle));
}

rotctld::Position RotctldBinding::GetPosition() {
  const rotator::AngleStatus s = core_.RecentStatus(kFreshReading);
  if (s.failure || !std::isfinite(s.angle)) return {0, Code::kIo};
  return {s.angle, Code::kOk};
}

Code RotctldBinding::Stop() {
  core_.Stop();
  return Code::kOk;
}

Code RotctldBinding::Park() {
  return CodeOf(core_.SetTarget(park_));
}

Code RotctldBinding::Move(rotctld::Turn turn) {
  return CodeOf(
      core_.Move(turn == rotctld::Turn::kLeft ? rotator::Turn::Left : rotator::Turn::Right));
}

rotctld::Motion RotctldBinding::GetMotion() {
  rotctld::Motion m;
  m.moving = core_.IsMoving();
  m.turn = core_.MovingRight() ? rotctld::Turn::kRight : rotctld::Turn::kLeft;
  return m;
}

std::string RotctldBinding::Version() {
  return core_.Version();
}

}  // namespace kestrava::app
