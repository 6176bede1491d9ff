/*
 * Times how long the mast stays put at the floor duty and returns the floor to use next, which the
 * caller has to keep and pass in again.
 */
#include "rotator/start_duty.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "rotator/control.h"

namespace kestrava::rotator {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartWait = 1s;
// Less than this in kStartWait is no turning: the converter's noise.
constexpr double kMoved = 0.3;
constexpr int kStep = 10;

}  // namespace

void StartDuty::RunStarted(int floor) {
  at_floor_ = false;
  run_floor_ = floor;
}

int StartDuty::Note(Clock::time_point at, double degrees, int duty, int floor) {
  // A non-finite angle or another duty discards the wait, so the second must be unbroken.
  if (!on_ || duty != floor || floor >= 100 || !std::isfinite(degrees)) {
    at_floor_ = false;
    return floor;
  }
  // Compared with the reading that opened the wait, not the previous one, so slow turning adds up:
  // 10.0, 10.2, 10.4 restarts it at 10.4.
  if (!at_floor_ || std::fabs(degrees - angle_) >= kMoved) {
    at_floor_ = true;
    since_ = at;
    angle_ = degrees;
    return floor;
  }
  if (at - since_ < kStartWait) return floor;
  const int raised = std::min(floor + kStep, 100);
  log::Printf("⚙️  Mindest-Tastgrad gelernt: der Mast stand bei {}% still → {}%", floor, raised);
  // The raised floor gets a full wait of its own.
  at_floor_ = false;
  return raised;
}

int StartDuty::Stalled(int floor) {
  at_floor_ = false;
  // A floor lowered during the run stays lowered.
  if (!on_ || floor <= run_floor_) return floor;
  log::Printf("⚙️  Mindest-Tastgrad: {}% → {}% (der Rotor war blockiert, nicht zu schwach)",
              floor, run_floor_);
  return run_floor_;
}

void Rotator::LearnMinDuty(bool on) {
  loop_.Post([control = control_.get(), on] { control->LearnMinDuty(on); });
}

}  // namespace kestrava::rotator
