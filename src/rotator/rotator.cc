// The rotator's command API: each operation goes to the loop as one event;
// the readings, the status and the operations that store run there.
#include "rotator/rotator.h"

#include <cmath>
#include <future>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/rig.h"
#include "rotator/core.h"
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

// The file waits for fsync, so it is written on the loop's worker: the loop
// goes on meanwhile, and the reply comes once the record is on disk. The
// record as it is now is what is saved.
void SaveCalibration(Rotator::Core& core, CalibrationEnd end, double volts, Done<Calibrated> done) {
  const hardware::Calibration& cal = core.ads.calibration();
  auto record = std::make_shared<hardware::Calibration>(cal.MinVoltage(), cal.MaxVoltage());
  core.loop.Offload<Error>([record] { return record->Save("calibration.json"); },
                           [&core, end, volts, done](Error err) {
                             if (core.closed) return;
                             if (err) {
                               log::Printf("❌ Fehler beim Speichern der Kalibrierung: {}", err);
                               return done({0, kSaveFailed});
                             }
                             log::Printf("Kalibrierung ({}): {:.3f} V gespeichert",
                                         end == CalibrationEnd::Max ? "max" : "min", volts);
                             done({volts, {}});
                           });
}

bool ValidTarget(double degrees) {
  // Only finite angles within the mechanical range: any other target could
  // never be reached and would keep the motor turning for ever.
  return std::isfinite(degrees) && degrees >= kLeftLimit && degrees <= kRightLimit;
}

}  // namespace

Rotator::Core::Core(EventLoop& l, hardware::Motor& m, hardware::ADS1115& a,
                    std::function<void(const Snapshot&)> p, double track_band)
    : loop(l),
      motor(m),
      ads(a),
      publish(std::move(p)),
      conversion_timer(l),
      ramp_timer(l),
      handshake_timer(l),
      control_timer(l),
      hold_timer(l),
      tracker(track_band),
      track_timer(l),
      watch_timer(l),
      said(l) {}

Rotator::Rotator(EventLoop& loop, hardware::Motor& motor, hardware::ADS1115& ads,
                 std::string version, double track_band)
    : loop_(loop), version_(std::move(version)) {
  core_ = std::make_unique<Core>(
      loop, motor, ads,
      [this](const Snapshot& s) {
        std::lock_guard lock(published_mu_);
        published_ = s;
      },
      track_band);
  motor.Attach(loop, [core = core_.get()](hardware::PwmExit exit) {
    if (core->closed) return;
    core->OnPwmEnd(exit);
    core->Publish();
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
    core_->Shutdown();
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> taken = closed->get_future();
  loop_.Post([core = core_.get(), closed] {
    core->Shutdown();
    closed->set_value();
  });
  // A loop that has already ended takes nothing: then nothing runs anyway.
  taken.wait_for(kCloseWait);
}

bool Rotator::StopForExit(std::chrono::steady_clock::duration limit) {
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  loop_.Post([core = core_.get(), stopped] {
    if (core->closed) return stopped->set_value();
    core->ExitStop([stopped] { stopped->set_value(); });
    core->Publish();
  });
  return done.wait_for(limit) == std::future_status::ready;
}

void Rotator::Start(std::function<void()> done) {
  loop_.Post([core = core_.get(), done = std::move(done)] {
    core->Read([core, done](const Reading& r) {
      // A failed reading gives 0 for all three; the service starts anyway.
      core->target = r.degrees;
      core->curr_voltage = r.volts;
      core->NoteCalibration();
      core->Publish();
      done();
    });
  });
}

void Rotator::Status(Done<AngleStatus> done) {
  loop_.Post([core = core_.get(), done = std::move(done)] {
    core->Read([core, done](const Reading& r) { done(core->NoteStatus(r)); });
  });
}

void Rotator::RecentStatus(std::chrono::steady_clock::duration max_age, Done<AngleStatus> done) {
  loop_.Post([core = core_.get(), max_age, done = std::move(done)] {
    const Reading& last = core->last;
    if (!core->converting && last.seq != 0 && !last.err && core->loop.Now() - last.at <= max_age) {
      return done(core->NoteStatus(last));
    }
    core->Read([core, done](const Reading& r) { done(core->NoteStatus(r)); });
  });
}

void Rotator::SetTarget(double degrees, Done<Outcome> done) {
  loop_.Post([core = core_.get(), degrees, done = std::move(done)] {
    if (!ValidTarget(degrees)) return done(kBadAngle);
    if (Outcome refused = core->MayPursue(degrees, false)) return done(refused);
    core->EndTrack();
    core->StoreTarget(degrees, false, fmt::format("🎯 Neuer Zielwinkel: {:.1f}°", degrees));
    core->Publish();
    done({});
  });
}

void Rotator::SetAbsoluteTarget(double degrees, Done<Outcome> done) {
  loop_.Post([core = core_.get(), degrees, done = std::move(done)] {
    if (!ValidTarget(degrees)) return done(kBadAngle);
    if (Outcome refused = core->MayPursue(degrees, true)) return done(refused);
    core->EndTrack();
    core->StoreTarget(degrees, true, fmt::format("🎯 Neuer Zielwinkel: {:.1f}°", degrees));
    core->Publish();
    done({});
  });
}

void Rotator::Track(double azimuth, Done<Outcome> done) {
  loop_.Post([core = core_.get(), azimuth, done = std::move(done)] {
    if (!ValidTarget(azimuth)) return done(kBadAngle);
    core->Read([core, azimuth, done](const Reading& r) {
      Outcome o = core->TrackPosition(azimuth, r);
      core->Publish();
      done(std::move(o));
    });
  });
}

void Rotator::PointAt(std::string from, std::string to, Done<Bearing> done) {
  loop_.Post(
      [core = core_.get(), from = std::move(from), to = std::move(to), done = std::move(done)] {
        core->said.Line(fmt::format("📡 Berechne Richtung von {} nach {} ...", log::Untrusted(from),
                                    log::Untrusted(to)));
        const LatLon a = MaidenheadToLatLon(from);
        const LatLon b = MaidenheadToLatLon(to);
        if (!a.ok || !b.ok) return done({0, 0, kBadLocator});
        const DistanceBearing db = DistanceAndBearing(a.lat, a.lon, b.lat, b.lon);
        // A place has no bearing to itself: north would be a guess.
        if (!(db.dist >= LocatorResolutionKm(from, to))) {
          return done({0, 0, kSamePlace});
        }
        if (Outcome refused = core->MayPursue(db.bearing, false)) return done({0, 0, refused});
        core->dist = db.dist;
        core->EndTrack();
        core->StoreTarget(db.bearing, false,
                          fmt::format("Zielrichtung: {}° – Entfernung: {} km", Fixed(db.bearing, 1),
                                      Fixed(db.dist, 1)));
        core->Publish();
        done({db.dist, db.bearing, {}});
      });
}

void Rotator::Stop(Done<Outcome> done) {
  loop_.Post([core = core_.get(), done = std::move(done)] {
    // The soft stop starts before the reading: STOP never waits for the
    // sensor.
    core->StopCommand();
    core->Publish();
    core->Read([core, done](const Reading& r) {
      // The present angle becomes the target, but only a real one: a failed
      // or non-finite reading leaves the target as it was, and a target
      // stored since the STOP wins.
      if (!r.err && std::isfinite(r.degrees) && !core->target_since_stop) {
        core->target = r.degrees;
        core->Publish();
      }
      done({});
    });
  });
}

void Rotator::Manual(Turn turn, ManualKind kind, Done<Outcome> done) {
  Manual(turn, kind, 100, std::move(done));
}

void Rotator::Manual(Turn turn, ManualKind kind, int duty, Done<Outcome> done) {
  loop_.Post([core = core_.get(), turn, kind, duty, done = std::move(done)] {
    core->ManualCommand(turn, kind, duty, done);
  });
}

void Rotator::Calibrate(CalibrationEnd end, Done<Calibrated> done) {
  loop_.Post([core = core_.get(), end, done = std::move(done)] {
    core->Read([core, end, done](const Reading& r) {
      if (r.err) {
        log::Line("Fehler beim Lesen des Poti");
        return done({0, kVoltageUnread});
      }
      hardware::Calibration& cal = core->ads.calibration();
      if (end == CalibrationEnd::Max) {
        cal.SetMaxVoltage(r.volts);
      } else if (end == CalibrationEnd::Min) {
        cal.SetMinVoltage(r.volts);
      } else {
        return done({0, kBadCalibrationEnd});
      }
      // The new point is live from here on, even if the file cannot be
      // written; it is a new calibration, so a latched guard lets go. The
      // client learns only that saving failed; the log keeps why.
      core->ClearLatch();
      core->fault.clear();
      // The angles the watches kept are on the old scale: compared with
      // the new ones they would show a turn that never happened.
      core->way.clear();
      core->stall_window = false;
      core->NoteCalibration();
      core->Publish();
      SaveCalibration(*core, end, r.volts, done);
    });
  });
}

void Rotator::Power(PowerAction action, Done<Outcome> done) {
  loop_.Post([this, action, done = std::move(done)] {
    core_->said.Line("⚠️  Shutdown über Weboberfläche angefordert!");
    if (action == PowerAction::Unknown) return done(kBadPowerAction);
    const bool shutdown = action == PowerAction::Shutdown;
    // After the delay, one command through sudo (on the board; the
    // simulated rig keeps it from the machine it runs on). It waits for
    // sudo, so it runs on the loop's worker.
    auto timer = std::make_unique<Timer>(loop_);
    timer->After(kPowerDelay, [this, shutdown] {
      if (core_->closed) return;
      RunPowerCommand(loop_, shutdown);
    });
    core_->power_timers.push_back(std::move(timer));
    done({});
  });
}

// --- On the loop: readings and status.

void Rotator::Core::Read(std::function<void(const Reading&)> reader) {
  readers.push_back(std::move(reader));
  if (converting) return;
  converting = true;
  if (Error err = ads.StartConversion()) {
    // A failing transfer ends the reading at once, as its own event.
    conversion_timer.After(Clock::duration::zero(), [this, err] {
      last = Reading{0, 0, err, last.seq + 1, loop.Now()};
      ConversionDone();
    });
    return;
  }
  conversion_timer.After(hardware::kConversionWait, [this] {
    hardware::AngleResult r = ads.FinishConversion();
    last = Reading{r.degrees, r.volts, std::move(r.err), last.seq + 1, loop.Now()};
    ConversionDone();
  });
}

void Rotator::Core::ConversionDone() {
  converting = false;
  if (!last.err) {
    curr_voltage = last.volts;
    // Every successful reading feeds the PWM's end-limit test, so the end
    // limits work even while no browser polls.
    motor.SetCurrAngle(last.degrees);
    // A self-motion is a change the motor did not cause: against the
    // loop's own last reading, and only when no run came in between.
    const double diff = std::fabs(last.degrees - current_alt);
    if (current_alt_ok && !ran_since_alt && !Running() && diff > 2) {
      log::Printf("Eigenbewegung um {} von {} nach {} festgestellt", Fixed(diff, 1),
                  Fixed(current_alt, 1), Fixed(last.degrees, 1));
    }
    current_alt = last.degrees;
    current_alt_ok = true;
    ran_since_alt = Running();
  } else {
    // The loop's one reading: whoever asked for it, a failed one ends what
    // the loop pursues, before any reader sees it.
    ReadingFailed(last);
  }
  std::vector<std::function<void(const Reading&)>> waiting;
  waiting.swap(readers);
  const Reading r = last;
  for (auto& reader : waiting) reader(r);
  Publish();
}

AngleStatus Rotator::Core::NoteStatus(const Reading& r) {
  if (r.err) return {0, 0, 0, {Fault::Failed, r.err.Text(), kReadingFailed}, Hindrances()};
  return {r.degrees, target, r.volts, {}, Hindrances()};
}

void Rotator::Core::Publish() {
  Snapshot s;
  s.seq = ++published_seq;
  s.reading_ok = last.seq != 0 && !last.err;
  s.angle = last.degrees;
  s.volts = last.volts;
  s.read_at = last.at;
  s.conversions = last.seq;
  s.target = target;
  s.stopped = !target_since_stop;
  s.goal = goal;
  s.tracking = goal == Goal::Absolute && tracker.Following();
  s.move = move;
  s.phase = phase;
  s.direction = Running() ? dir : Direction::Stop;
  s.duty = duty;
  s.fault = fault;
  s.calibrated = ads.calibration().Valid();
  s.latch = latch_line;
  s.latch_direction = latch_dir;
  publish(s);
}

}  // namespace kestrava::rotator
