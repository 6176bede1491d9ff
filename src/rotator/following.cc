// The loop's side of following a tracker: the positions go to the pure
// tracker (tracking.h) with the mast's reading, and a start it asks for
// becomes the loop's absolute target.
#include <algorithm>
#include <cmath>

#include "platform/format.h"
#include "rotator/core.h"
#include "rotator/rules.h"

namespace kestrava::rotator {

Outcome Rotator::Core::TrackPosition(double azimuth, const Reading& r) {
  // A refused position ends nothing else: the tracker does not see it, and
  // a track, a move or a manual motion under way goes on.
  if (suspended) return {Fault::Refused, kSuspended};
  if (r.err) return {Fault::Failed, r.err.Text()};
  if (!ads.calibration().Valid()) return {Fault::Refused, kNoCalibration};
  if (goal == Goal::Manual) return {Fault::Refused, kManualActive};
  const tracking::Tracker before = tracker;
  const tracking::Step step = tracker.Position(azimuth, loop.Now(), MastFor(r));
  const Outcome refused = step.hold  ? MayPursue(azimuth, false, r)
                          : step.aim ? MayPursue(*step.aim, true, r)
                                     : Outcome{};
  if (refused) {
    tracker = before;
    return refused;
  }
  track_timer.Cancel();
  if (!step.hold) {
    Follow(step);
    return {};
  }
  // Which turn the position goes to waits for the next one; without one
  // it is a lone target.
  track_timer.After(tracking::kRegular, [this] {
    const std::uint64_t breaks = track_breaks;
    Read([this, breaks](const Reading& later) {
      // STOP, a manual motion or another target came meanwhile.
      if (breaks != track_breaks || goal == Goal::Manual || suspended) return;
      const tracking::Step held = tracker.HoldOver(MastFor(later));
      // A guard that latched meanwhile holds.
      if (held.aim && MayPursue(*held.aim, true, later)) return EndTrack();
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
  // The lead ahead of a position near an end would lie past it.
  const double aim = std::clamp(*step.aim, kLeftLimit, kRightLimit);
  StoreTarget(aim, true, fmt::format("🎯 Neuer Zielwinkel: {:.1f}°", aim));
}

void Rotator::Core::EndTrack() {
  ++track_breaks;
  tracker.Break();
  track_timer.Cancel();
}

}  // namespace kestrava::rotator
