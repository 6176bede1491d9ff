#include "rotator/rotator.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/parse_float.h"
#include "platform/process.h"
#include "platform/rig.h"
#include "platform/wiring.h"
#include "rotator/controller.h"
#include "rotator/locator.h"

namespace kestrava::web {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kControlPause = std::chrono::milliseconds(200);
constexpr auto kWatchInterval = std::chrono::milliseconds(200);
// The mechanical range; a target or a manual motion beyond it is refused.
using wiring::kLeftLimit;
using wiring::kRightLimit;
// The rotor counts as blocked when, driven at a duty of 30 or more, it turns
// less than 1° in 5 s.
constexpr int kStallDuty = 30;
constexpr double kStallAngle = 1;
constexpr auto kStallTime = std::chrono::seconds(5);
// A dead-man motion stops unless its request comes again within this time.
constexpr auto kHoldLimit = std::chrono::seconds(1);
constexpr char kBadAngleLine[] = "❌ Ungültiger Winkel – Kalibrierung prüfen";
// The power endpoint replies first; its command runs this much later.
constexpr auto kPowerDelay = std::chrono::seconds(2);

// The power tasks: after the delay, one command through sudo (on the board;
// the simulated rig keeps it from the machine it runs on).
void RunPowerTask(const char* announce, std::vector<std::string> args, const char* failure) {
  std::thread([=] {
    std::this_thread::sleep_for(kPowerDelay);
    log::Line(announce);
    if (Error err = rig::RunPowerCommand(args)) log::Printf("{}{}", failure, err);
  }).detach();
}

}  // namespace

Server::Server(hardware::Motor& m, hardware::ADS1115& a) : motor(m), ads(a) {}

Server* NewServer(hardware::Motor& m, hardware::ADS1115& a) {
  // Lives until the process ends: request and move tasks hold references.
  return new Server(m, a);
}

Server::Fields Server::Snapshot() {
  std::lock_guard lock(mu);
  return {target, dist, current_alt, curr_voltage};
}

Error Server::StartSecure(const std::string& addr, const std::string& ver,
                          const std::string& builddate, const std::string& certFile,
                          const std::string& keyFile) {
  setupHandlers(DefaultRouter());
  version = ver + " vom " + builddate;
  log::Printf("🔐 HTTPS-Server läuft auf https://{}{}", HostName(), addr);
  {
    // A failed reading gives 0 for all three; the service starts anyway.
    // current_alt keeps the first status request from seeing a self-motion.
    auto reading = ads.ReadAngle();
    std::lock_guard lock(mu);
    target = reading.degrees;
    current_alt = reading.degrees;
    curr_voltage = reading.volts;
  }
  StartLimitWatch();
  ServeLimits limits;
  if (const std::size_t n = rig::ConnectionsPerClient(); n != 0) limits.max_per_client = n;
  return ServeTLS(addr, certFile, keyFile, DefaultRouter(), limits);
}

void Server::setupHandlers(Router& router) {
  auto bind = [this](void (Server::*h)(ReplyWriter&, const Request&)) {
    return [this, h](ReplyWriter& w, const Request& r) { (this->*h)(w, r); };
  };
  router.Handle("/", StaticFiles("web/static"));
  router.Handle("/angle", bind(&Server::handleAngle));
  router.Handle("/settarget", bind(&Server::handleSetTarget));
  router.Handle("/rotate", bind(&Server::handleRotate));
  router.Handle("/locator", bind(&Server::handleLocator));
  router.Handle("/version", bind(&Server::handleVersion));
  router.Handle("/manual", bind(&Server::handleManual));
  router.Handle("/shutdown", bind(&Server::handleShutdown));
  router.Handle("/calibrate", bind(&Server::handleCalibrate));
}

void Server::handleAngle(ReplyWriter& w, const Request&) {
  const Reading reading = ReadSensor();
  if (reading.err) {
    WriteError(w, reading.err.Text(), 500);
    return;
  }
  double goal;
  {
    std::lock_guard lock(mu);
    // Once per conversion, however many replies share it; a late request
    // holding an older conversion does not move current_alt back.
    if (reading.seq > status_seq_) {
      status_seq_ = reading.seq;
      const double diff = std::fabs(reading.degrees - current_alt);
      if (!motor.IsRunning() && diff > 2) {
        log::Printf("Eigenbewegung um {} von {} nach {} festgestellt", Fixed(diff, 1),
                    Fixed(current_alt, 1), Fixed(reading.degrees, 1));
      }
      current_alt = reading.degrees;
    }
    goal = target;
  }
  WriteJson(w, {{"angle", reading.degrees}, {"target", goal}, {"voltage", reading.volts}});
}

bool Server::StoreTarget(double value) {
  std::lock_guard lock(mu);
  target = value;
  ++target_seq_;
  if (!stopping_) return true;
  // The motor is still ramping down from a STOP; the move starts once it
  // has stopped.
  pending_target_ = true;
  return false;
}

void Server::handleSetTarget(ReplyWriter& w, const Request& r) {
  // Only finite angles within the mechanical range: any other target could
  // never be reached and would keep the motor turning for ever.
  auto value = ParseFiniteFloat(QueryValue(r, "angle"));
  if (!value || *value < kLeftLimit || *value > kRightLimit) {
    WriteError(w, "Ungültiger Winkel", 400);
    return;
  }
  const bool start = StoreTarget(*value);
  log::Printf("🎯 Neuer Zielwinkel: {:.1f}°", *value);
  WriteEmpty(w);
  if (start && !motor.IsRunning()) StartMoveTask();
}

void Server::handleRotate(ReplyWriter& w, const Request& r) {
  if (QueryValue(r, "dir") == "stop") {
    log::Line("🛑 STOP gedrückt → Motor sanft abbremsen");
    std::uint64_t seq;
    {
      std::lock_guard lock(mu);
      seq = target_seq_;
    }
    // The soft stop starts before the reading: STOP never waits for the sensor.
    StopMotion();
    // The present angle becomes the target, but only a real one: a failed or
    // non-finite reading leaves the target as it was, and a target stored
    // since the STOP wins.
    const Reading reading = ReadSensor();
    if (!reading.err && std::isfinite(reading.degrees)) {
      std::lock_guard lock(mu);
      if (target_seq_ == seq) target = reading.degrees;
    }
  }
  WriteEmpty(w);
}

void Server::handleVersion(ReplyWriter& w, const Request&) {
  WriteJson(w, {{"version", version}});
}

void Server::handleLocator(ReplyWriter& w, const Request& r) {
  const std::string from = QueryValue(r, "from");
  const std::string to = QueryValue(r, "to");
  log::Printf("📡 Berechne Richtung von {} nach {} ...", log::Untrusted(from), log::Untrusted(to));

  const LatLon a = MaidenheadToLatLon(from);
  const LatLon b = MaidenheadToLatLon(to);
  if (!a.ok || !b.ok) {
    WriteError(w, "Ungültiger Locator", 400);
    return;
  }
  const DistanceBearing db = DistanceAndBearing(a.lat, a.lon, b.lat, b.lon);
  {
    std::lock_guard lock(mu);
    dist = db.dist;
  }
  const bool start = StoreTarget(db.bearing);
  log::Printf("Zielrichtung: {}° – Entfernung: {} km", Fixed(db.bearing, 1), Fixed(db.dist, 1));
  WriteJson(w, {{"dist", db.dist}, {"target", db.bearing}});
  if (start && !motor.IsRunning()) StartMoveTask();
}

void Server::handleManual(ReplyWriter& w, const Request& r) {
  const std::string dir = QueryValue(r, "dir");
  const bool hold = QueryValue(r, "hold") == "1";
  const Reading reading = ReadSensor();
  if (reading.err) {
    WriteError(w, reading.err.Text(), 500);
    return;
  }
  const double angle = reading.degrees;
  // NaN passes both limit tests; nothing moves on such an angle.
  if (!std::isfinite(angle)) {
    WriteError(w, "Kalibrierung ungültig", 500);
    return;
  }
  if (dir == "left" || dir == "right") {
    const bool left = dir == "left";
    if (left ? angle <= kLeftLimit : angle >= kRightLimit) {
      log::Line(left ? "🚫 Linksanschlag erreicht." : "🚫 Rechtsanschlag erreicht.");
      {
        std::lock_guard lock(mu);
        hold_dir_.clear();
      }
      motor.StopSoft();  // the reply follows the soft stop
    } else if (!(hold && ContinueHold(dir))) {
      log::Line(left ? "↩️ Manuell nach links" : "↪️ Manuell nach rechts");
      StartMotorRun(left ? "left" : "right", hold);
    }
  }
  WriteEmpty(w);
}

void Server::handleCalibrate(ReplyWriter& w, const Request& r) {
  const std::string type = QueryValue(r, "type");
  auto [volts, err] = ads.ReadVoltage();
  if (err) {
    log::Line("Fehler beim Lesen des Poti");
    WriteError(w, "Fehler beim Lesen der Spannung", 500);
    return;
  }
  hardware::Calibration& cal = ads.calibration();
  if (type == "max") {
    cal.SetMaxVoltage(volts);
  } else if (type == "min") {
    cal.SetMinVoltage(volts);
  } else {
    WriteError(w, "Ungültiger Typ", 400);
    return;
  }
  // The new point is live from here on, even if the file cannot be written.
  if (cal.Save("calibration.json")) {
    WriteError(w, "Fehler beim Speichern", 500);
    return;
  }
  log::Printf("Kalibrierung ({}): {:.3f} V gespeichert", type, volts);
  WriteJson(w, {{"voltage", volts}});
}

void Server::handleShutdown(ReplyWriter& w, const Request& r) {
  const std::string action = QueryValue(r, "action");
  log::Line("⚠️  Shutdown über Weboberfläche angefordert!");
  if (action == "shutdown") {
    RunPowerTask("🖥️  Raspberry Pi wird jetzt heruntergefahren ...", {"shutdown", "-h", "now"},
                 "❌ Fehler beim Herunterfahren: ");
    WriteJson(w, {{"status", std::string("shutdown initiated")}});
  } else if (action == "reboot") {
    RunPowerTask("🖥️  Raspberry Pi wird neu gestartet ...", {"reboot"},
                 "❌ Fehler beim Reboot: ");
    WriteJson(w, {{"status", std::string("reboot initiated")}});
  } else {
    WriteError(w, "Ungültige action", 400);
  }
}

void Server::StartMoveTask() {
  std::thread([this] { moveToTarget(); }).detach();
}

Server::Reading Server::ReadSensor() {
  std::unique_lock lock(read_mu_);
  if (read_in_flight_) {
    const std::uint64_t seen = read_last_.seq;
    read_cv_.wait(lock, [&] { return read_last_.seq != seen; });
    return read_last_;
  }
  read_in_flight_ = true;
  lock.unlock();
  hardware::AngleResult r = ads.ReadAngle();
  if (!r.err) {
    {
      std::lock_guard guard(mu);
      curr_voltage = r.volts;
    }
    PublishAngle(r.degrees);
  }
  lock.lock();
  read_last_ = Reading{r.degrees, r.volts, std::move(r.err), read_last_.seq + 1};
  read_in_flight_ = false;
  Reading result = read_last_;
  lock.unlock();
  read_cv_.notify_all();
  return result;
}

void Server::StartMotorRun(const char* direction, bool hold) {
  std::uint64_t token = 0;
  {
    std::lock_guard lock(mu);
    if (hold) {
      hold_dir_ = direction;
      hold_run_ = 0;
      token = ++hold_token_;
      hold_deadline_ = Clock::now() + kHoldLimit;
    } else {
      hold_dir_.clear();  // a plain motion has no dead-man
    }
  }
  if (hold) {
    std::call_once(hold_watch_started_,
                   [this] { std::thread([this] { HoldWatchLoop(); }).detach(); });
    hold_cv_.notify_all();
  }
  std::thread([this, direction, hold, token] {
    motor.Run(direction, 100);
    KickLimitWatch();
    if (!hold) return;
    // The dead-man belongs to the run this request started (or found).
    const auto snap = motor.Inspect();
    std::lock_guard lock(mu);
    if (hold_token_ == token && snap.running) hold_run_ = snap.run;
  }).detach();
}

bool Server::ContinueHold(const std::string& dir) {
  const auto snap = motor.Inspect();
  std::lock_guard lock(mu);
  const auto now = Clock::now();
  if (hold_dir_ != dir || now >= hold_deadline_ || !snap.running ||
      (hold_run_ != 0 && hold_run_ != snap.run)) {
    return false;
  }
  hold_deadline_ = now + kHoldLimit;
  return true;
}

void Server::HoldWatchLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    if (hold_dir_.empty()) {
      hold_cv_.wait(lock);
      continue;
    }
    if (Clock::now() < hold_deadline_) {
      hold_cv_.wait_until(lock, hold_deadline_);
      continue;
    }
    // No repeat in time: the caller is gone, the motion ends.
    const std::uint32_t run = hold_run_;
    hold_dir_.clear();
    lock.unlock();
    const auto snap = motor.Inspect();
    if (snap.running && (run == 0 || run == snap.run)) {
      std::thread([this] { motor.StopSoft(); }).detach();
    }
    lock.lock();
  }
}

void Server::StopMotion() {
  std::uint64_t gen;
  {
    std::lock_guard lock(mu);
    gen = ++stop_gen_;
    stopping_ = true;
    pending_target_ = false;  // a target from before this STOP is dropped
    hold_dir_.clear();
  }
  std::thread([this, gen] {
    motor.StopSoft();
    bool start;
    {
      std::lock_guard lock(mu);
      stop_done_ = std::max(stop_done_, gen);
      stop_cv_.notify_all();
      if (gen != stop_gen_) return;  // a newer stop has the last word
      stopping_ = false;
      start = pending_target_;
      pending_target_ = false;
    }
    if (start) StartMoveTask();
  }).detach();
}

void Server::AwaitStopMotion() {
  std::unique_lock lock(mu);
  const std::uint64_t gen = stop_gen_;
  stop_cv_.wait(lock, [&] { return stop_done_ >= gen; });
}

bool Server::ClaimGuardLine() {
  const auto snap = motor.Inspect();
  std::lock_guard lock(mu);
  if (!snap.running) return true;
  if (guarded_run_ == snap.run) return false;
  guarded_run_ = snap.run;
  return true;
}

void Server::GuardStop(const char* line) {
  log::Line(line);
  StopMotion();
}

void Server::moveToTarget() {
  std::uint64_t gen;
  {
    std::lock_guard lock(mu);
    if (motor.IsRunning()) return;
    gen = stop_gen_;
  }
  log::Line("🚀 Starte Bewegung zum Zielwinkel ...");
  for (;;) {
    const Reading reading = ReadSensor();
    double goal;
    bool stopped;
    {
      std::lock_guard lock(mu);
      if (reading.err) curr_voltage = 0;
      goal = target;
      stopped = stop_gen_ != gen;
    }
    if (stopped) {
      // A STOP (or a guard) ended this move, whatever the reading says. Its
      // soft stop is under way; a second one beside it would only wait out
      // the handshake's timer.
      AwaitStopMotion();
      break;
    }
    if (reading.err) {
      log::Printf("Fehler beim Lesen des Winkels: {}", reading.err);
      motor.StopSoft();
      break;
    }
    if (!std::isfinite(reading.degrees)) {
      if (ClaimGuardLine()) log::Line(kBadAngleLine);
      motor.StopSoft();
      break;
    }
    const ControlStep step = ComputeControlStep(reading.degrees, goal);
    if (step.arrived) {
      log::Printf("✅ Ziel erreicht bei {:.1f}°", reading.degrees);
      motor.StopSoft();
      break;
    }
    {
      // Under the lock, so that a STOP either comes before this command and
      // is seen here, or after it and stops the run it started.
      std::lock_guard lock(mu);
      stopped = stop_gen_ != gen;
      if (!stopped) motor.Run(step.direction, step.speed);
    }
    if (stopped) {
      AwaitStopMotion();
      break;
    }
    KickLimitWatch();
    std::this_thread::sleep_for(kControlPause);
  }
  log::Line("🏁 Bewegung abgeschlossen.");
}

void Server::PublishAngle(double degrees) {
  motor.SetCurrAngle(degrees);
  last_reading_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Server::KickLimitWatch() {
  {
    std::lock_guard lock(watch_mu_);
    watch_kicked_ = true;
  }
  watch_cv_.notify_one();
}

void Server::StartLimitWatch() {
  std::thread([this] { LimitWatchLoop(); }).detach();
}

void Server::LimitWatchLoop() {
  for (;;) {
    {
      // Asleep while the motor stands: nothing to watch, no wake-ups.
      std::unique_lock lock(watch_mu_);
      watch_cv_.wait(lock, [this] { return watch_kicked_; });
      watch_kicked_ = false;
    }
    // The stall window: where and when the rotor was last seen to turn by 1°.
    bool window = false;
    double window_angle = 0;
    Clock::time_point window_start;
    std::uint32_t stopped_run = 0;  // the run this watch has stopped
    while (motor.IsRunning()) {
      const auto last = Clock::time_point(Clock::duration(last_reading_.load()));
      const auto due = last + kWatchInterval;
      if (Clock::now() >= due) {
        // Nobody else read lately: read here; the next pass looks at it.
        const Reading reading = ReadSensor();
        if (reading.err) {
          log::Printf("Fehler beim Lesen des Winkels: {}", reading.err);
          motor.StopSoft();
          break;
        }
        continue;
      }
      // The latest reading, whoever took it.
      const double angle = motor.CurrAngle();
      const auto snap = motor.Inspect();
      if (snap.running && snap.run != stopped_run) {
        if (!std::isfinite(angle)) {
          stopped_run = snap.run;
          if (ClaimGuardLine()) GuardStop(kBadAngleLine);
        } else if (snap.duty >= kStallDuty && motor.PwmTasks() > 0) {
          if (!window || std::fabs(angle - window_angle) >= kStallAngle) {
            window = true;
            window_angle = angle;
            window_start = last;
          } else if (last - window_start >= kStallTime) {
            stopped_run = snap.run;
            if (ClaimGuardLine()) GuardStop("❌ Rotor blockiert – Motor gestoppt");
          }
        } else {
          window = false;  // ramping or at an end limit: no drive to judge
        }
      }
      std::this_thread::sleep_until(due);
    }
  }
}

}  // namespace kestrava::web
