// The loop's side of following a tracker: the positions go to the pure
// tracker (tracking.h) with the mast's reading, and a start it asks for
// becomes the loop's absolute target.
#include <cmath>

#include "platform/format.h"
#include "rotator/core.h"

namespace kestrava::rotator {

Outcome Rotator::Core::TrackPosition(double azimuth, const Reading& r) {
  if (!ads.calibration().Valid()) {
    EndTrack();
    return kNoCalibration;
  }
  track_timer.Cancel();
  const tracking::Step step = tracker.Position(azimuth, loop.Now(), MastFor(r));
  const Outcome refused = step.hold  ? MayPursue(azimuth, false)
                          : step.aim ? MayPursue(*step.aim, true)
                                     : Outcome{};
  if (refused) {
    EndTrack();
    return refused;
  }
  if (!step.hold) {
    Follow(step);
    return {};
  }
  // Which turn the position goes to waits for the next one; without one
  // it is a lone target.
  track_timer.After(tracking::kRegular, [this] {
    Read([this](const Reading& later) {
      const tracking::Step held = tracker.HoldOver(MastFor(later));
      // A guard that latched meanwhile holds.
      if (held.aim && MayPursue(*held.aim, true)) return EndTrack();
      Follow(held);
      Publish();
    });
  });
  return {};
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
