// The loop's side of following a tracker: the positions go to the pure
// tracker (tracking.h) with the mast's reading, a start it asks for
// becomes the loop's absolute target, and what it tells of the pass goes
// to the log.
#include <algorithm>
#include <cmath>

#include "platform/format.h"
#include "platform/log.h"
#include "rotator/control.h"
#include "rotator/rules.h"

namespace kestrava::rotator {

Outcome Rotator::Control::TrackPosition(const TrackedPosition& p, const Reading& r) {
  // A refused position ends nothing else: the tracker does not see it, and
  // a track, a move or a manual motion under way goes on.
  if (suspended_) return kSuspended;
  if (r.err) return {Fault::Failed, r.err.Text(), kReadingFailed};
  if (!ads.calibration().Valid()) return kNoCalibration;
  if (pursuit_.Manual()) return kManualActive;
  const tracking::Tracker before = tracker_;
  const tracking::Step step =
      tracker_.Position(p.azimuth, p.elevation, p.peer, loop.Now(), MastFor(r));
  if (step.aim) {
    if (Outcome refused = MayPursue(*step.aim, true, r)) {
      tracker_ = before;
      return refused;
    }
  }
  for (const std::string& line : step.story) log::Line(line);
  Follow(step);
  ++track_seq_;
  AskAgain(step);
  // A track that falls silent ends, and says so.
  track_timer_.After(tracking::kTrackEnd, [this] {
    if (std::optional<std::string> line = tracker_.Silence(loop.Now())) log::Line(*line);
  });
  return {};
}

tracking::Mast Rotator::Control::MastFor(const Reading& r) const {
  tracking::Mast m;
  m.angle = r.err ? NAN : r.degrees;
  m.pursuing = pursuit_.Pursuing();
  m.target = pursuit_.target();
  return m;
}

void Rotator::Control::Follow(const tracking::Step& step) {
  if (!step.aim) return;
  // The lead ahead of a position near an end would lie past it.
  const double aim = std::clamp(*step.aim, kLeftLimit, kRightLimit);
  StoreTarget(aim, true, fmt::format("🎯 Neuer Zielwinkel: {:.1f}°", aim));
}

void Rotator::Control::AskAgain(const tracking::Step& step) {
  if (!step.again) return between_timer_.Cancel();
  const std::uint64_t track = track_seq_;
  between_timer_.After(*step.again - loop.Now(), [this, track] {
    Read([this, track](const Reading& r) {
      // STOP, a manual motion, a target, a guard or a newer position came
      // meanwhile; nothing moves on a reading that is no angle.
      if (track != track_seq_ || closed_ || suspended_ || pursuit_.Manual()) return;
      if (r.err || !std::isfinite(r.degrees) || !ads.calibration().Valid()) return;
      const tracking::Step next = tracker_.Between(loop.Now(), MastFor(r));
      // A start the guards refuse waits for the next position, which
      // tells the client.
      if (next.aim && MayPursue(*next.aim, true, r)) return;
      Follow(next);
      AskAgain(next);
    });
  });
}

void Rotator::Control::EndTrack(const std::string& why) {
  if (std::optional<std::string> line = tracker_.Break(why)) log::Line(*line);
  track_timer_.Cancel();
  between_timer_.Cancel();
  ++track_seq_;
}

}  // namespace kestrava::rotator
