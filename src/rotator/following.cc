// The loop's side of following a tracker: the positions go to the pure
// tracker (tracking.h) with the mast's reading, a start it asks for
// becomes the loop's absolute target, and what it tells of the pass goes
// to the log.
#include <cmath>

#include "platform/format.h"
#include "platform/log.h"
#include "rotator/core.h"

namespace kestrava::rotator {

Outcome Rotator::Core::TrackPosition(const TrackedPosition& p, const Reading& r) {
  if (!ads.calibration().Valid()) {
    EndTrack(kNoCalibration);
    return {Fault::Refused, kNoCalibration};
  }
  const tracking::Step step =
      tracker.Position(p.azimuth, p.elevation, p.peer, loop.Now(), MastFor(r));
  for (const std::string& line : step.story) log::Line(line);
  if (step.aim) {
    if (Outcome refused = MayPursue(*step.aim, true)) {
      EndTrack(refused.text);
      return refused;
    }
  }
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
  StoreTarget(*step.aim, true, fmt::format("🎯 Neuer Zielwinkel: {:.1f}°", *step.aim));
}

void Rotator::Core::EndTrack(const std::string& why) {
  if (std::optional<std::string> line = tracker.Break(why)) log::Line(*line);
  track_timer.Cancel();
}

}  // namespace kestrava::rotator
