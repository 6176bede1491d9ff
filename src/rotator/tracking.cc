#include "rotator/tracking.h"

#include <algorithm>
#include <initializer_list>

#include "platform/format.h"
#include "rotator/tracking_rules.h"

namespace kestrava::rotator::tracking {

using namespace rules;

namespace {

// The positions the orbit is taken from.
constexpr auto kOrbitWindow = std::chrono::seconds(30);
// Two positions at least this far apart in time and on the sky show an orbit.
constexpr double kOrbitSeconds = 3;
constexpr double kOrbitArc = 0.2;
// How long a pass whose positions carry elevations waits for its orbit
// before it is placed by its rate and the room ahead.
constexpr auto kOrbitWait = std::chrono::seconds(10);
// The end of a pass, below this elevation on its way down, may go short at
// an end limit: a swing of the whole turn at rise costs far more of the
// pass.
constexpr double kLowElevation = 2;
// What a predicted pass wants beyond its predicted sweep when it is
// placed, and (less, so that a placement holds) while it runs.
constexpr double kPlaceSpare = 5;
// While it runs a track moves to the other turn only when it would lose
// more than this of the rest of the pass at the end limit: the swing costs
// a minute of it.
constexpr double kKeepShortfall = 10;
// A pass whose predicted sweep is larger than this passes close to the
// zenith, where a small error of the orbit turns its sense (a pass 4° off
// the zenith shows its sense only a minute before it culminates): it is
// placed on a turn that holds it in either sense as far as one does, and
// while it runs it moves to the other turn only once its rate shows the
// same sense.
constexpr double kOverhead = 150;
// A pass counts as such when its orbit also culminates this high.
constexpr double kOverheadElevation = 80;
// Such a pass may lose this much of its end (where its azimuth hardly
// moves any more) at an end limit before it takes the other turn: the
// whole turn, once the pass is under way, costs far more.
constexpr double kOverheadShortfall = 45;
// Predictions in a row that find the room ahead short before the track
// moves to the other turn: one prediction may be off.
constexpr int kShortPredictions = 3;
// A position further than this from the last is no satellite's next step
// (another target, a jump of the tracker): an ordinary target, and perhaps
// the start of another track.
constexpr double kJump = 5;
// A position that repeats the last one's azimuth within this, at
// elevation 0, waits at the rise point.
constexpr double kSameAzimuth = 0.005;

bool IsBearing(double azimuth) {
  return azimuth >= 0 && azimuth <= 360;
}

// The equivalent in 0…360; 360 itself is north too, and its first turn is 0.
double FirstTurn(double azimuth) {
  return azimuth == 360 ? 0 : azimuth;
}

}  // namespace

double NearestEquivalent(double azimuth, double to) {
  if (!IsBearing(azimuth)) return azimuth;
  const double first = FirstTurn(azimuth);
  if (!std::isfinite(to)) return first;
  double best = first;
  for (double a : {first - 360, first + 360}) {
    if (!InRange(a)) continue;
    if (std::fabs(a - to) < std::fabs(best - to)) best = a;
  }
  return best;
}

std::string Tracker::Peer() const {
  return peer_.empty() ? std::string("Client") : peer_;
}

std::optional<Orbit> Tracker::Predict() const {
  // The oldest and the newest position above the horizon in the window.
  const Sample& last = samples_.back();
  if (!(last.elevation > 0)) return std::nullopt;
  for (const Sample& s : samples_) {
    if (!(s.elevation > 0) || last.at - s.at > kOrbitWindow) continue;
    const double dt = Seconds(last.at - s.at);
    if (dt < kOrbitSeconds) return std::nullopt;
    if (std::fabs(last.angle - s.angle) + std::fabs(last.elevation - s.elevation) < kOrbitArc)
      return std::nullopt;
    return Orbit::Fit(s.azimuth, s.elevation, last.azimuth, last.elevation, dt);
  }
  return std::nullopt;
}

void Tracker::Shift(double& angle, double to) {
  const double shift = to - angle;
  for (Sample& s : samples_) s.angle += shift;
  angle = to;
}

bool Tracker::Place(double& angle, const Mast& mast, Step& step) {
  if (!choosable_) {
    placed_ = true;
    step.story.push_back(
        fmt::format("🛰️ Überflug ({}): ab {:.1f}°, auf den absoluten Winkeln des Clients",
                    Peer(), angle));
    return true;
  }
  double sweep = 0;
  const bool predicted = orbit_.has_value();
  if (predicted) {
    sweep = orbit_->RemainingSweep(kLowElevation);
  } else {
    if (elevations_ && samples_.back().at - moving_since_ < kOrbitWait) return false;
    // Two positions without elevations are no pass yet: a logging program
    // pointing at 359° and then at 1° wants the short way, not a whole turn.
    if (!elevations_ && samples_.size() < 3) return false;
    sweep = Sign(Rate()) * kRoom;
  }
  const int dir = Sign(sweep);
  if (dir == 0) return false;  // no direction yet
  const double need = std::fabs(sweep) + (predicted ? kPlaceSpare : 0);
  const double near = std::isfinite(mast.angle) ? mast.angle : angle;
  // The turn nearest the mast that holds the rest of the pass; when none
  // does, the one with the most room. The turn the mast is on holds it
  // also when it loses no more of the pass's end than a placed track may
  // lose before it moves: a swing of a whole turn costs far more.
  const double nearest = NearestEquivalent(samples_.back().azimuth, near);
  const bool overhead = predicted && std::fabs(sweep) > kOverhead &&
                        orbit_->Culmination() >= kOverheadElevation;
  overhead_ = overhead;
  // What the turn from `c` lacks for the pass in the sense `d`.
  auto lacks = [&](double c, int d) { return std::max(0.0, need - RoomAhead(c, d)); };
  std::optional<double> best;
  double most = angle;
  for (double c : {angle - 360, angle, angle + 360}) {
    if (!InRange(c)) continue;
    if (RoomAhead(c, dir) > RoomAhead(most, dir)) most = c;
    if (overhead) {
      // The predicted sense with at most the end lost, and then the turn
      // that lacks least for the other sense.
      if (lacks(c, dir) > kOverheadShortfall) continue;
      const double other = lacks(c, -dir), best_other = best ? lacks(*best, -dir) : 0;
      if (!best || other < best_other - 1 ||
          (other <= best_other + 1 && std::fabs(c - near) < std::fabs(*best - near)))
        best = c;
      continue;
    }
    const bool holds =
        RoomAhead(c, dir) >= need || (predicted && std::fabs(c - nearest) < 1e-6 &&
                                      RoomAhead(c, dir) >= std::fabs(sweep) - kKeepShortfall);
    if (!holds) continue;
    if (!best || std::fabs(c - near) < std::fabs(*best - near)) best = c;
  }
  const double chosen = best.value_or(most);
  std::string why;
  if (!best) {
    why = "keine Umdrehung hat Platz für den ganzen Überflug – die mit dem meisten";
  } else if (std::fabs(chosen - nearest) < 1e-6) {
    why = overhead ? "nah am Zenit, die Umdrehung am Mast reicht" : "die Umdrehung am Mast reicht";
  } else if (overhead && lacks(nearest, dir) <= kOverheadShortfall) {
    why = "nah am Zenit, in beiden Richtungen hat diese Umdrehung mehr Platz – Schwenk jetzt, "
          "solange der Satellit tief steht";
  } else {
    why = fmt::format(
        "die Umdrehung am Mast reicht nicht ({:.0f}° bis zum Endanschlag) – Schwenk jetzt, solange "
        "der Satellit tief steht",
        RoomAhead(nearest, dir));
  }
  if (chosen != angle) Shift(angle, chosen);
  placed_ = true;
  if (predicted) {
    step.story.push_back(fmt::format("🛰️ Überflug ({}): {:.1f}° → {:.1f}°, {}", Peer(),
                                     angle, angle + sweep, why));
  } else {
    step.story.push_back(
        fmt::format("🛰️ Überflug ({}) ohne Elevation: ab {:.1f}° {}, {}", Peer(), angle,
                    dir > 0 ? "im Uhrzeigersinn" : "gegen den Uhrzeigersinn", why));
  }
  return true;
}

void Tracker::KeepRoom(double& angle, Step& step) {
  if (!choosable_) return;
  int dir = 0;
  double need = 0;
  int enough = 1;
  if (orbit_) {
    const double sweep = orbit_->RemainingSweep(kLowElevation);
    dir = Sign(sweep);
    // Close to the zenith only a sense the rate confirms.
    if (std::fabs(sweep) > kOverhead && Sign(Rate()) != dir) dir = 0;
    need = std::fabs(sweep) - (overhead_ ? kOverheadShortfall : kKeepShortfall);
    enough = kShortPredictions;
  } else {
    // A pass with elevations that shows no orbit any more has set.
    if (elevations_) return;
    dir = Sign(Rate());
    // What the next start aims beyond the position, and what it coasts.
    need = std::fabs(Rate()) * kMoveSeconds + lead() + band_ + kStopShort;
  }
  const double room = RoomAhead(angle, dir);
  if (dir == 0 || room >= need) {
    short_ = 0;
    return;
  }
  if (++short_ < enough) return;
  std::optional<double> other;
  for (double c : {angle - 360, angle + 360}) {
    if (InRange(c) && RoomAhead(c, dir) >= need) other = c;
  }
  // No turn holds it: the aims stop at the end limit.
  if (!other) return;
  short_ = 0;
  step.story.push_back(fmt::format(
      "🛰️ Überflug ({}) wechselt die Umdrehung: {:.1f}° → {:.1f}°, nur {:.0f}° bis zum "
      "Endanschlag, {:.0f}° gebraucht",
      Peer(), angle, *other, room, need));
  Shift(angle, *other);
}


Step Tracker::Lone(double azimuth, double elevation, Clock::time_point now, const Mast& mast) {
  broken_ = false;
  have_last_ = true;
  last_at_ = now;
  tracking_ = false;
  placed_ = false;
  overhead_ = false;
  moving_ = false;
  short_ = 0;
  orbit_.reset();
  corner_.reset();
  outrun_ = false;
  choosable_ = IsBearing(azimuth);
  elevations_ = elevation > 0;
  const double angle = NearestEquivalent(azimuth, mast.angle);
  last_angle_ = angle;
  samples_.clear();
  samples_.push_back({now, angle, azimuth, elevation});
  return Ordinary(angle, mast);
}

Step Tracker::Position(double azimuth, double elevation, const std::string& peer,
                       Clock::time_point now, const Mast& mast) {
  SeeMast(mast, now);
  std::vector<std::string> story;
  const bool live = have_last_ && !broken_;
  const bool other = live && peer != peer_;
  if (other && Tracking(now) && (placed_ || tracking_)) {
    story.push_back(fmt::format("🛰️ Überflug ({}) beendet: Position von {}", Peer(),
                                peer.empty() ? std::string("Client") : peer));
  }
  const bool regular =
      live && !other && (now - last_at_ <= kRegular || (tracking_ && now - last_at_ <= kTrackEnd));
  // A bearing goes on from the last one, even past an end limit (the end
  // of a pass that its turn cannot hold: the aims stop at the limit).
  const double angle0 = choosable_ && IsBearing(azimuth)
                            ? last_angle_ + std::remainder(azimuth - last_angle_, 360)
                            : NearestEquivalent(azimuth, last_angle_);
  // A pass close to the zenith turns fast: a jump is what goes beyond its
  // expected step.
  double expected = 0;
  if (regular) {
    const double dt = Seconds(now - last_at_);
    expected = orbit_ ? orbit_->SweepWithin(dt) : Rate() * dt;
  }
  const bool jump = regular && std::fabs(angle0 - last_angle_) > kJump + 2 * std::fabs(expected);
  if (jump && placed_) {
    story.push_back(
        fmt::format("🛰️ Überflug ({}) beendet: Sprung auf {:.1f}°", Peer(), azimuth));
  }
  peer_ = peer;
  if (!regular || jump) {
    Step step = Lone(azimuth, elevation, now, mast);
    step.story = std::move(story);
    return step;
  }
  double angle = angle0;
  tracking_ = true;
  last_at_ = now;
  if (elevation > 0) elevations_ = true;
  const Sample& prev = samples_.back();
  if (!placed_ && !(elevation > 0) && std::fabs(azimuth - prev.azimuth) < kSameAzimuth) {
    // Waiting at the rise point: the mast stays where it is, and the turn
    // waits for the pass to move.
    if (choosable_) angle = NearestEquivalent(azimuth, mast.angle);
    samples_.clear();
    samples_.push_back({now, angle, azimuth, elevation});
    last_angle_ = angle;
    Step step = Ordinary(angle, mast);
    step.tracking = true;
    step.story = std::move(story);
    return step;
  }
  if (!moving_) {
    moving_ = true;
    moving_since_ = now;
  }
  samples_.push_back({now, angle, azimuth, elevation});
  while (samples_.size() > 2 && now - samples_.front().at > kOrbitWindow) samples_.pop_front();
  orbit_ = Predict();
  Step side;
  if (!placed_) {
    Place(angle, mast, side);
  } else {
    KeepRoom(angle, side);
  }
  if (!placed_ && !elevations_ && samples_.size() < 3) {
    // Not yet a pass: a second position goes where a lone one would.
    if (choosable_ && std::isfinite(mast.angle)) Shift(angle, NearestEquivalent(azimuth, mast.angle));
    last_angle_ = angle;
    Step step = Ordinary(angle, mast);
    step.tracking = true;
    // Within the band the mast stays, as for any tracked position.
    if (std::fabs(angle - mast.angle) <= band_) step.aim.reset();
    step.story = std::move(story);
    return step;
  }
  last_angle_ = angle;
  Step step = Follow(angle, mast);
  AskAgain(step, now);
  story.insert(story.end(), side.story.begin(), side.story.end());
  step.story = std::move(story);
  return step;
}

std::optional<std::string> Tracker::Break(const std::string& why) {
  std::optional<std::string> line;
  if (have_last_ && !broken_ && placed_) {
    line = fmt::format("🛰️ Überflug ({}) beendet: {}", Peer(), why);
  }
  broken_ = true;
  tracking_ = false;
  placed_ = false;
  overhead_ = false;
  moving_ = false;
  orbit_.reset();
  corner_.reset();
  outrun_ = false;
  samples_.clear();
  return line;
}

std::optional<std::string> Tracker::Silence(Clock::time_point now) {
  if (!have_last_ || broken_ || now - last_at_ < kTrackEnd) return std::nullopt;
  return Break("10 s ohne Position");
}

}  // namespace kestrava::rotator::tracking