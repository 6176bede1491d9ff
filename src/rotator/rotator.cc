// The rotator's public operations: each goes to the control loop as one
// event (control.h); the calibration's are in calibrating.cc.
#include "rotator/rotator.h"

#include <algorithm>
#include <cmath>
#include <future>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/rig.h"
#include "rotator/control.h"
#include "rotator/locator.h"
#include "rotator/rules.h"

namespace kestrava::rotator {
namespace {

// The power endpoint replies first; its command runs this much later.
constexpr auto kPowerDelay = std::chrono::seconds(2);
// How long Close waits for the loop to take it.
constexpr auto kCloseWait = std::chrono::seconds(2);

// The power command on the loop's worker; its lines as the command runs.
void RunPowerCommand(EventLoop& loop, bool shutdown) {
  loop.Offload(
      [shutdown] {
        if (shutdown) {
          log::Line("🖥️  Raspberry Pi wird jetzt heruntergefahren ...");
          if (Error err = rig::RunPowerCommand({"shutdown", "-h", "now"}))
            log::Printf("❌ Fehler beim Herunterfahren: {}", err);
        } else {
          log::Line("🖥️  Raspberry Pi wird neu gestartet ...");
          if (Error err = rig::RunPowerCommand({"reboot"}))
            log::Printf("❌ Fehler beim Reboot: {}", err);
        }
      },
      [] {});
}

bool ValidTarget(double degrees) {
  // Only finite angles within the mechanical range: any other target could
  // never be reached and would keep the motor turning for ever.
  return std::isfinite(degrees) && degrees >= kLeftLimit && degrees <= kRightLimit;
}

}  // namespace

Rotator::Rotator(EventLoop& loop, hardware::Motor& motor, hardware::ADS1115& ads,
                 std::string version, double track_band)
    : loop_(loop), version_(std::move(version)) {
  control_ = std::make_unique<Control>(
      loop, motor, ads,
      [this](const Snapshot& s) {
        std::lock_guard lock(published_mu_);
        published_ = s;
      },
      track_band);
  motor.Attach(loop, [control = control_.get()](hardware::PwmExit exit) {
    if (control->closed()) return;
    control->OnPwmEnd(exit);
    control->Publish();
  });
}

Rotator::~Rotator() {
  Close();
}

Snapshot Rotator::Published() const {
  std::lock_guard lock(published_mu_);
  return published_;
}

void Rotator::Close() {
  if (closed_.exchange(true)) return;
  if (loop_.OnLoop()) {
    control_->Close();
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> taken = closed->get_future();
  loop_.Post([control = control_.get(), closed] {
    control->Close();
    closed->set_value();
  });
  // A loop that has already ended takes nothing: then nothing runs anyway.
  taken.wait_for(kCloseWait);
}

bool Rotator::StopForExit(std::chrono::steady_clock::duration limit) {
  return StopAndWait(false, limit);
}

bool Rotator::StopForSuspend(std::chrono::steady_clock::duration limit) {
  return StopAndWait(true, limit);
}

void Rotator::Resume() {
  loop_.Post([control = control_.get()] { control->Resume(); });
}

bool Rotator::StopAndWait(bool suspend, std::chrono::steady_clock::duration limit) {
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  loop_.Post([control = control_.get(), suspend, stopped] {
    if (control->closed()) return stopped->set_value();
    control->ExitStop(suspend, [stopped] { stopped->set_value(); });
    control->Publish();
  });
  return done.wait_for(limit) == std::future_status::ready;
}

void Rotator::Start(std::function<void()> done) {
  loop_.Post([control = control_.get(), done = std::move(done)] {
    control->Read([control, done](const Reading& r) {
      // A failed reading gives 0 for all three; the service starts anyway.
      control->ShowTarget(r.degrees);
      control->NoteCalibration();
      control->Publish();
      done();
    });
  });
}

void Rotator::Status(Done<AngleStatus> done) {
  loop_.Post([control = control_.get(), done = std::move(done)] {
    control->Read([control, done](const Reading& r) { done(control->StatusFrom(r)); });
  });
}

void Rotator::RecentStatus(std::chrono::steady_clock::duration max_age, Done<AngleStatus> done) {
  loop_.Post([control = control_.get(), max_age, done = std::move(done)] {
    if (const Reading* recent = control->reading().Recent(max_age)) {
      return done(control->StatusFrom(*recent));
    }
    control->Read([control, done](const Reading& r) { done(control->StatusFrom(r)); });
  });
}

void Rotator::SetTarget(double degrees, Done<Outcome> done) {
  SetTargetAs(degrees, false, std::move(done));
}

void Rotator::SetAbsoluteTarget(double degrees, Done<Outcome> done) {
  SetTargetAs(degrees, true, std::move(done));
}

void Rotator::SetTargetAs(double degrees, bool absolute, Done<Outcome> done) {
  loop_.Post([control = control_.get(), degrees, absolute, done = std::move(done)] {
    const std::uint64_t seq = control->Arrived();
    if (!ValidTarget(degrees)) return done(kBadAngle);
    // A target is taken only on a reading that works: success means the
    // move starts (or goes on).
    control->Read([control, seq, degrees, absolute, done](const Reading& r) {
      if (Outcome refused = control->MayTarget(seq, r, degrees, absolute)) return done(refused);
      control->SetTarget(degrees, absolute, fmt::format("🎯 Neuer Zielwinkel: {:.1f}°", degrees),
                         "neues Ziel");
      done({});
    });
  });
}

void Rotator::Track(TrackedPosition position, Done<Outcome> done) {
  loop_.Post([control = control_.get(), position = std::move(position), done = std::move(done)] {
    const std::uint64_t seq = control->Arrived();
    if (!ValidTarget(position.azimuth)) return done(kBadAngle);
    control->Read([control, seq, position, done](const Reading& r) {
      if (control->Overtaken(seq)) return done(kStopped);
      Outcome o = control->TrackPosition(position, r);
      control->Publish();
      done(std::move(o));
    });
  });
}

void Rotator::PointAt(std::string from, std::string to, Done<Bearing> done) {
  loop_.Post([control = control_.get(), from = std::move(from), to = std::move(to),
              done = std::move(done)] {
    const std::uint64_t seq = control->Arrived();
    control->LogCommand(fmt::format("📡 Berechne Richtung von {} nach {} ...", log::Untrusted(from),
                             log::Untrusted(to)));
    const LatLon a = MaidenheadToLatLon(from);
    const LatLon b = MaidenheadToLatLon(to);
    if (!a.ok || !b.ok) return done({0, 0, kBadLocator});
    const DistanceBearing db = DistanceAndBearing(a.lat, a.lon, b.lat, b.lon);
    // A place has no bearing to itself: north would be a guess.
    if (!(db.dist >= LocatorResolutionKm(from, to))) return done({0, 0, kSamePlace});
    control->Read([control, seq, db, done](const Reading& r) {
      if (Outcome refused = control->MayTarget(seq, r, db.bearing, false)) {
        return done({0, 0, refused});
      }
      control->SetTarget(db.bearing, false,
                         fmt::format("Zielrichtung: {}° – Entfernung: {} km", Fixed(db.bearing, 1),
                                     Fixed(db.dist, 1)),
                         "Ziel aus Locatoren");
      done({db.dist, db.bearing, {}});
    });
  });
}

void Rotator::Stop(Done<Outcome> done) {
  loop_.Post([control = control_.get(), done = std::move(done)] {
    control->Stop([done] { done({}); });
  });
}

void Rotator::Manual(Turn turn, ManualKind kind, Done<Outcome> done) {
  Manual(turn, kind, 100, std::move(done));
}

void Rotator::Manual(Turn turn, ManualKind kind, int duty, Done<Outcome> done) {
  loop_.Post([control = control_.get(), turn, kind, duty, done = std::move(done)] {
    control->Manual(control->Arrived(), turn, kind, duty, done);
  });
}

void Rotator::SetMinDuty(int duty) {
  duty = std::clamp(duty, 1, 100);
  loop_.Post([control = control_.get(), duty] { control->SetMinDuty(duty); });
}

void Rotator::SetReverseDelay(std::chrono::milliseconds delay) {
  delay = std::clamp(delay, std::chrono::milliseconds(0), std::chrono::milliseconds(10000));
  loop_.Post([control = control_.get(), delay] { control->SetReverseDelay(delay); });
}

void Rotator::Power(PowerAction action, Done<Outcome> done) {
  loop_.Post([this, action, done = std::move(done)] {
    control_->LogCommand("⚠️  Shutdown über Weboberfläche angefordert!");
    if (action == PowerAction::Unknown) return done(kBadPowerAction);
    const bool shutdown = action == PowerAction::Shutdown;
    // After the delay, one command through sudo (on the board; the
    // simulated rig keeps it from the machine it runs on). It waits for
    // sudo, so it runs on the loop's worker.
    control_->NewTimer().After(kPowerDelay, [this, shutdown] {
      if (control_->closed()) return;
      RunPowerCommand(loop_, shutdown);
    });
    done({});
  });
}

}  // namespace kestrava::rotator
