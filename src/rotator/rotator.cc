// The rotator's command API: each operation goes to the loop as one event;
// the readings, the status and the operations that store run there.
#include "rotator/rotator.h"

#include <algorithm>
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
      coast_timer(l),
      reverse_timer(l),
      hold_timer(l),
      tracker(track_band),
      track_timer(l),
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
  WireBrake(*core_);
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
  return StopAndWait(false, limit);
}

bool Rotator::StopForSuspend(std::chrono::steady_clock::duration limit) {
  return StopAndWait(true, limit);
}

void Rotator::Resume() {
  loop_.Post([core = core_.get()] { core->suspended = false; });
}

bool Rotator::StopAndWait(bool suspend, std::chrono::steady_clock::duration limit) {
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  loop_.Post([core = core_.get(), suspend, stopped] {
    if (core->closed) return stopped->set_value();
    core->ExitStop(suspend, [stopped] { stopped->set_value(); });
    core->Publish();
  });
  return done.wait_for(limit) == std::future_status::ready;
}

void Rotator::Start(std::function<void()> done) {
  loop_.Post([core = core_.get(), done = std::move(done)] {
    core->Read([core, done](const Reading& r) {
      // A failed reading gives 0 for all three; the service starts anyway.
      core->target = r.degrees;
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
  SetTargetAs(degrees, false, std::move(done));
}

void Rotator::SetAbsoluteTarget(double degrees, Done<Outcome> done) {
  SetTargetAs(degrees, true, std::move(done));
}

void Rotator::SetTargetAs(double degrees, bool absolute, Done<Outcome> done) {
  loop_.Post([core = core_.get(), degrees, absolute, done = std::move(done)] {
    const std::uint64_t seq = core->Arrived();
    if (!ValidTarget(degrees)) return done(kBadAngle);
    // A target is taken only on a reading that works: success means the
    // move starts (or goes on).
    core->Read([core, seq, degrees, absolute, done](const Reading& r) {
      if (Outcome refused = core->MayTarget(seq, r, degrees, absolute)) return done(refused);
      core->EndTrack("neues Ziel");
      core->StoreTarget(degrees, absolute, fmt::format("🎯 Neuer Zielwinkel: {:.1f}°", degrees));
      core->Publish();
      done({});
    });
  });
}

void Rotator::Track(TrackedPosition position, Done<Outcome> done) {
  loop_.Post([core = core_.get(), position = std::move(position), done = std::move(done)] {
    const std::uint64_t seq = core->Arrived();
    if (!ValidTarget(position.azimuth)) return done(kBadAngle);
    core->Read([core, seq, position, done](const Reading& r) {
      if (core->Overtaken(seq)) return done(kStopped);
      Outcome o = core->TrackPosition(position, r);
      core->Publish();
      done(std::move(o));
    });
  });
}

void Rotator::PointAt(std::string from, std::string to, Done<Bearing> done) {
  loop_.Post(
      [core = core_.get(), from = std::move(from), to = std::move(to), done = std::move(done)] {
        const std::uint64_t seq = core->Arrived();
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
        core->Read([core, seq, db, done](const Reading& r) {
          if (Outcome refused = core->MayTarget(seq, r, db.bearing, false)) {
            return done({0, 0, refused});
          }
          core->EndTrack("Ziel aus Locatoren");
          core->StoreTarget(db.bearing, false,
                            fmt::format("Zielrichtung: {}° – Entfernung: {} km",
                                        Fixed(db.bearing, 1), Fixed(db.dist, 1)));
          core->Publish();
          done({db.dist, db.bearing, {}});
        });
      });
}

void Rotator::Stop(Done<Outcome> done) {
  loop_.Post([core = core_.get(), done = std::move(done)] {
    // Every command that came before and still waits for its reading is
    // over: it is answered as stopped once its reading ends.
    core->stop_seq = core->Arrived();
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
    core->ManualCommand(core->Arrived(), turn, kind, duty, done);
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
      // the new ones they would show a turn that never happened, and so
      // would the self-motion test, which compares on the new scale.
      core->way.clear();
      core->stall_window = false;
      core->motion.clear();
      core->current_alt = cal.Degrees(core->current_alt_volts);
      core->NoteCalibration();
      core->Publish();
      SaveCalibration(*core, end, r.volts, done);
    });
  });
}

namespace {

// After the points changed: what the watches kept was mapped on the old
// scale, the change is saved, and the caller learns the points.
void PointsChanged(Rotator::Core* core, const std::string& line, double volts,
                   const Done<Calibrated>& done) {
  hardware::Calibration& cal = core->ads.calibration();
  core->way.clear();
  core->stall_window = false;
  core->motion.clear();
  core->current_alt = cal.Degrees(core->current_alt_volts);
  core->NoteCalibration();
  core->Publish();
  if (Error err = cal.Save("calibration.json")) {
    log::Printf("❌ Fehler beim Speichern der Kalibrierung: {}", err);
    return done({0, kSaveFailed, cal.Points()});
  }
  log::Line(line);
  done({volts, {}, cal.Points()});
}

}  // namespace

void Rotator::CalibratePoint(double degrees, Done<Calibrated> done) {
  loop_.Post([core = core_.get(), degrees, done = std::move(done)] {
    if (!std::isfinite(degrees)) return done({0, kBadAngle, {}});
    core->Read([core, degrees, done](const Reading& r) {
      hardware::Calibration& cal = core->ads.calibration();
      if (r.err) return done({0, kVoltageUnread, cal.Points()});
      // The turn of the bearing nearest the mast as it stands.
      double at = degrees;
      if (std::isfinite(r.degrees)) at += 360 * std::round((r.degrees - degrees) / 360);
      while (at > kRightLimit) at -= 360;
      while (at < kLeftLimit) at += 360;
      if (std::string problem = cal.AddPoint({at, r.volts}); !problem.empty()) {
        log::Printf("⚠️  Kalibrierpunkt {:.1f}° ({:.3f} V) abgelehnt: {}", at, r.volts, problem);
        return done({0, {Fault::BadInput, problem}, cal.Points()});
      }
      PointsChanged(core, fmt::format("Kalibrierpunkt {:.1f}°: {:.3f} V gespeichert", at, r.volts),
                    r.volts, done);
    });
  });
}

void Rotator::RemoveCalibrationPoint(double degrees, Done<Calibrated> done) {
  loop_.Post([core = core_.get(), degrees, done = std::move(done)] {
    hardware::Calibration& cal = core->ads.calibration();
    if (!std::isfinite(degrees) || !cal.RemovePoint(degrees)) {
      return done({0, kNoSuchPoint, cal.Points()});
    }
    PointsChanged(core, fmt::format("Kalibrierpunkt {:.1f}° entfernt", degrees), 0, done);
  });
}

void Rotator::CalibrationPoints(Done<Calibrated> done) {
  loop_.Post([core = core_.get(), done = std::move(done)] {
    done({0, {}, core->ads.calibration().Points()});
  });
}

void Rotator::SetMinDuty(int duty) {
  duty = std::clamp(duty, 1, 100);
  loop_.Post([core = core_.get(), duty] {
    if (duty == core->min_duty) return;
    log::Printf("⚙️  Mindest-Tastgrad: {}% → {}%", core->min_duty, duty);
    core->min_duty = duty;
  });
}

void Rotator::SetReverseDelay(std::chrono::milliseconds delay) {
  delay = std::clamp(delay, std::chrono::milliseconds(0), std::chrono::milliseconds(10000));
  loop_.Post([core = core_.get(), delay] {
    const auto old = std::chrono::duration_cast<std::chrono::milliseconds>(core->reverse_delay);
    if (old == delay) return;
    log::Printf("⚙️  Pause vor dem Richtungswechsel: {} ms → {} ms", old.count(), delay.count());
    core->reverse_delay = delay;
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
  conversion_started = loop.Now();
  if (Error err = ads.StartConversion()) {
    // A failing transfer ends the reading at once, as its own event.
    conversion_timer.After(Clock::duration::zero(), [this, err] {
      last = Reading{0, 0, err, last.seq + 1, loop.Now(), conversion_started};
      ConversionDone();
    });
    return;
  }
  conversion_timer.After(hardware::kConversionWait, [this] {
    hardware::AngleResult r = ads.FinishConversion();
    last = Reading{r.degrees, r.volts, std::move(r.err), last.seq + 1, loop.Now(),
                   conversion_started};
    ConversionDone();
  });
}

void Rotator::Core::ConversionDone() {
  converting = false;
  if (!last.err) {
    // Every successful reading feeds the PWM's end-limit test, with the
    // speed measured, so the end limits work even while no browser polls.
    NoteMotion(last);
    PublishPosition();
    // A self-motion is a change the motor did not cause: against the
    // loop's own last reading, and only when no run came in between.
    const double diff = std::fabs(last.degrees - current_alt);
    if (current_alt_ok && !ran_since_alt && !Running() && diff > 2) {
      log::Printf("Eigenbewegung um {} von {} nach {} festgestellt", Fixed(diff, 1),
                  Fixed(current_alt, 1), Fixed(last.degrees, 1));
    }
    current_alt = last.degrees;
    current_alt_volts = last.volts;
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
  return {r.degrees, target, r.volts, {}, Hindrances(),
          hardware::CoastingText({coast[0], coast[1]})};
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
