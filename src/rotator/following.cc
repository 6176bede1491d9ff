// The loop's side of following a tracker: the positions go to the pure
// tracker (tracking.h) with the mast's reading, a start it asks for
// becomes the loop's absolute target, and what it tells of the pass goes
// to the log.
#include <algorithm>
#include <cmath>

#include "platform/format.h"
#include "platform/log.h"
#include "rotator/core.h"
#include "rotator/rules.h"

namespace kestrava::rotator {

Outcome Rotator::Core::TrackPosition(const TrackedPosition& p, const Reading& r) {
  // A refused position ends nothing else: the tracker does not see it, and
  // a track, a move or a manual motion under way goes on.
  if (suspended) return kSuspended;
  if (r.err) return {Fault::Failed, r.err.Text(), kReadingFailed};
  if (!ads.calibration().Valid()) return kNoCalibration;
  if (goal == Goal::Manual) return kManualActive;
  const tracking::Tracker before = tracker;
  const tracking::Step step =
      tracker.Position(p.azimuth, p.elevation, p.peer, loop.Now(), MastFor(r));
  if (step.aim) {
    if (Outcome refused = MayPursue(*step.aim, true, r)) {
      tracker = before;
      return refused;
    }
  }
  for (const std::string& line : step.story) log::Line(line);
  Follow(step);
  // A track that falls silent ends, and says so.
  track_timer.After(tracking::kTrackEnd, [this] {
    if (std::optional<std::string> line = tracker.Silence(loop.Now())) log::Line(*line);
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

void Rotator::Core::EndTrack(const std::string& why) {
  if (std::optional<std::string> line = tracker.Break(why)) log::Line(*line);
  track_timer.Cancel();
}

}  // namespace kestrava::rotator
