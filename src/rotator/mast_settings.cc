// Rotator::Configure: the mast's settings taken by the running loop, and the
// park command that goes to the park angle of the moment.
#include "rotator/mast_settings.h"

#include <algorithm>

#include "platform/format.h"
#include "platform/log.h"
#include "rotator/control.h"
#include "rotator/rules.h"

namespace kestrava::rotator {

void Rotator::Configure(const MastSettings& s) {
  if (s.park) {
    // Taken now, not on the loop: a park asked for once the caller has
    // been answered goes there.
    const double park = std::clamp(*s.park, kLeftLimit, kRightLimit);
    const double old = park_.exchange(park);
    if (old != park)
      log::Printf("⚙️  Parkposition: {}° → {}°", Fixed(old, 1), Fixed(park, 1));
  }
  loop_.Post([control = control_.get(), s] {
    if (s.track_band) control->SetTrackBand(*s.track_band);
    if (s.min_duty) control->SetMinDuty(std::clamp(*s.min_duty, 1, 100));
    if (s.reverse_delay) {
      control->SetReverseDelay(std::clamp(*s.reverse_delay, std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(10000)));
    }
    if (s.brake) control->SetBrakeTimes(s.brake->release, s.brake->engage);
  });
}

void Rotator::Park(Done<Outcome> done) {
  SetTargetAs(park_.load(), true, std::move(done));
}

void Rotator::Control::SetTrackBand(double band) {
  band = std::clamp(band, 0.5, 45.0);
  if (band == tracker_.band()) return;
  log::Printf("⚙️  Nachführband: {}° → {}°", Fixed(tracker_.band(), 1), Fixed(band, 1));
  tracker_.SetBand(band);
}

}  // namespace kestrava::rotator
