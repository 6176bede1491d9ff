// The loop's side of following a tracker: the positions go to the pure
// tracker (tracking.h) with the mast's reading, and a start it asks for
// becomes the loop's absolute target.
#include <cmath>

#include "platform/format.h"
#include "rotator/core.h"

namespace kestrava::rotator {

void Rotator::Core::TrackPosition(double azimuth, const Reading& r) {
  track_timer.Cancel();
  const tracking::Step step = tracker.Position(azimuth, loop.Now(), MastFor(r));
  if (!step.hold) return Follow(step);
  // Which turn the position goes to waits for the next one; without one
  // it is a lone target.
  track_timer.After(tracking::kRegular, [this] {
    Read([this](const Reading& later) {
      Follow(tracker.HoldOver(MastFor(later)));
      Publish();
    });
  });
}

tracking::Mast Rotator::Core::MastFor(const Reading& r) const {
  tracking::Mast m;
  m.angle = r.err ? NAN : r.degrees;
  m.pursuing = move && !move_ending && (goal == Goal::Target || goal == Goal::Absolute);
  m.target = target;
  return m;
}

void Rotator::Core::Follow(const tracking::Step& step) {
  if (!step.aim) return;
  StoreTarget(*step.aim, true, fmt::format("🎯 Neuer Zielwinkel: {:.1f}°", *step.aim));
}

void Rotator::Core::EndTrack() {
  tracker.Break();
  track_timer.Cancel();
}

}  // namespace kestrava::rotator
