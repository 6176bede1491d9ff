/*
 * Turns web requests into motor movement and answers them from the angle sensor. A handler that
 * sets a goal stores it in target under mu and, if the motor stands, launches a detached task
 * running moveToTarget; a move already under way picks up the new goal on its next pass. Manual
 * turning runs the motor directly, without a goal. A separate watch thread reads the sensor
 * whenever the motor runs and no published reading is fresh enough. StartSecure ties this together
 * and has to finish its setup before it begins serving.
 */
#include "web/server.h"

#include <cmath>
#include <thread>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/parse_float.h"
#include "platform/process.h"
#include "web/controller.h"
#include "web/locator.h"

namespace kestrava::web {
namespace {

using Clock = std::chrono::steady_clock;
// Pause between two passes of moveToTarget; a changed target waits about this long, plus the
// reading time, before it affects the motor.
constexpr auto kControlPause = std::chrono::milliseconds(200);
// Age a published reading must reach before the watch takes one of its own.
constexpr auto kWatchInterval = std::chrono::milliseconds(200);
// The power endpoint replies first; its command runs this much later.
constexpr auto kPowerDelay = std::chrono::seconds(2);

// The power tasks: after the delay, one command through sudo.
void RunPowerTask(const char* announce, std::vector<std::string> args, const char* failure) {
  // The copy covers args in full but only the pointers announce and failure, so callers must pass
  // text that outlives the thread, such as string literals.
  std::thread([=] {
    std::this_thread::sleep_for(kPowerDelay);
    log::Line(announce);
    if (Error err = RunProgram("sudo", args)) log::Printf("{}{}", failure, err);
  }).detach();
}

}  // namespace

Server::Server(hardware::Motor& m, hardware::ADS1115& a) : motor(m), ads(a) {}

Server* NewServer(hardware::Motor& m, hardware::ADS1115& a) {
  // Lives until the process ends: request and move tasks hold references.
  return new Server(m, a);
}

// One lock spans the copy, so the four values belong to the same moment.
Server::Fields Server::Snapshot() {
  std::lock_guard lock(mu);
  return {target, dist, current_alt, curr_voltage};
}

Error Server::StartSecure(const std::string& addr, const std::string& ver,
                          const std::string& builddate, const std::string& certFile,
                          const std::string& keyFile) {
  setupHandlers(DefaultRouter());
  // Written before the server accepts requests, because handleVersion reads it without mu.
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
  // The thread sleeps until the first kick. A kick that comes before it waits is not lost, since
  // watch_kicked_ stays set.
  StartLimitWatch();
  return ServeTLS(addr, certFile, keyFile, DefaultRouter());
}

void Server::setupHandlers(Router& router) {
  // Wraps a member function as a route callable. It keeps this as a bare pointer, so the Server
  // must outlive the router.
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
  std::lock_guard lock(mu);  // the whole request, reply included
  auto [current, volts, err] = ads.ReadAngle();
  if (err) {
    WriteError(w, err.Text(), 500);
    return;
  }
  // Compares with the reading of the previous successful status request: 100.0 then 103.5 differs
  // by 3.5 and is logged if the motor stands, 100.0 then 101.5 is not.
  const double diff = std::fabs(current - current_alt);
  if (!motor.IsRunning() && diff > 2) {
    log::Printf("Eigenbewegung um {} von {} nach {} festgestellt", Fixed(diff, 1),
                Fixed(current_alt, 1), Fixed(current, 1));
  }
  current_alt = current;
  curr_voltage = volts;
  PublishAngle(current);
  WriteJson(w, {{"angle", current}, {"target", target}, {"voltage", curr_voltage}});
}

void Server::handleSetTarget(ReplyWriter& w, const Request& r) {
  // Only finite angles: a NaN or infinite target could never be reached and
  // would keep the motor turning for ever.
  auto value = ParseFiniteFloat(QueryValue(r, "angle"));
  if (!value) {
    WriteError(w, "Ungültiger Winkel", 400);
    return;
  }
  {
    std::lock_guard lock(mu);
    // A running moveToTarget reads target afresh on each pass, so it changes course without a new
    // task.
    target = *value;
  }
  log::Printf("🎯 Neuer Zielwinkel: {:.1f}°", *value);
  WriteEmpty(w);
  if (!motor.IsRunning()) StartMoveTask();
}

void Server::handleRotate(ReplyWriter& w, const Request& r) {
  // Other values of dir, or none, change nothing and get the same empty reply.
  if (QueryValue(r, "dir") == "stop") {
    log::Line("🛑 STOP gedrückt → Motor sanft abbremsen");
    // A failed reading gives 0, and the target becomes 0.
    auto reading = ads.ReadAngle();
    {
      std::lock_guard lock(mu);
      // Makes the present angle the goal; otherwise a running moveToTarget would keep driving
      // toward the old one.
      target = reading.degrees;
    }
    // On its own thread, so the reply does not wait for the braking.
    std::thread([this] { motor.StopSoft(); }).detach();
  }
  WriteEmpty(w);
}

void Server::handleVersion(ReplyWriter& w, const Request&) {
  WriteJson(w, {{"version", version}});
}

void Server::handleLocator(ReplyWriter& w, const Request& r) {
  const std::string from = QueryValue(r, "from");
  const std::string to = QueryValue(r, "to");
  log::Printf("📡 Berechne Richtung von {} nach {} ...", from, to);

  const LatLon a = MaidenheadToLatLon(from);
  const LatLon b = MaidenheadToLatLon(to);
  // Both locators are checked before anything is stored, so a bad one leaves dist, target and the
  // motor as they were.
  if (!a.ok || !b.ok) {
    WriteError(w, "Ungültiger Locator", 400);
    return;
  }
  const DistanceBearing db = DistanceAndBearing(a.lat, a.lon, b.lat, b.lon);
  {
    std::lock_guard lock(mu);
    dist = db.dist;
    target = db.bearing;
  }
  log::Printf("Zielrichtung: {}° – Entfernung: {} km", Fixed(db.bearing, 1), Fixed(db.dist, 1));
  WriteJson(w, {{"dist", db.dist}, {"target", db.bearing}});
  if (!motor.IsRunning()) StartMoveTask();
}

void Server::handleManual(ReplyWriter& w, const Request& r) {
  const std::string dir = QueryValue(r, "dir");
  std::lock_guard lock(mu);  // the whole request, a soft stop at a limit included
  auto [angle, volts, err] = ads.ReadAngle();
  if (err) {
    WriteError(w, err.Text(), 500);
    return;
  }
  curr_voltage = volts;
  PublishAngle(angle);
  // The allowed range runs from -90 to 450 degrees, 540 in all. At -90 "left" only brakes while
  // "right" still starts the motor, so it can be driven back off the limit. Another dir just
  // publishes the reading.
  if (dir == "left") {
    if (angle <= -90) {
      log::Line("🚫 Linksanschlag erreicht.");
      motor.StopSoft();
    } else {
      log::Line("↩️ Manuell nach links");
      StartMotorRun("left");
    }
  } else if (dir == "right") {
    if (angle >= 450) {
      log::Line("🚫 Rechtsanschlag erreicht.");
      motor.StopSoft();
    } else {
      log::Line("↪️ Manuell nach rechts");
      StartMotorRun("right");
    }
  }
  WriteEmpty(w);
}

void Server::handleCalibrate(ReplyWriter& w, const Request& r) {
  const std::string type = QueryValue(r, "type");
  // Read before type is checked, so a failing sensor gives 500 even for an unknown type.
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
  // Each accepted action starts its own delayed task, and the JSON confirms only that it was
  // scheduled. A later failure of the command appears in the log alone.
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

void Server::StartMotorRun(const char* direction) {
  std::thread([this, direction] {
    // The kick has to follow Run: a watch woken earlier could find the motor standing and go back
    // to sleep.
    motor.Run(direction, 100);
    KickLimitWatch();
  }).detach();
}

void Server::moveToTarget() {
  {
    std::lock_guard lock(mu);
    // Ends a surplus task, as the move already running will follow the new target.
    if (motor.IsRunning()) return;
  }
  log::Line("🚀 Starte Bewegung zum Zielwinkel ...");
  for (;;) {
    hardware::AngleResult reading;
    double goal;
    {
      // Reading and goal are taken under one lock, which is released before the motor calls so
      // that braking does not hold up the handlers.
      std::lock_guard lock(mu);
      reading = ads.ReadAngle();
      curr_voltage = reading.volts;
      goal = target;
      // A failed reading is not published: it must neither replace the limit angle nor count as
      // fresh for the watch.
      if (!reading.err) PublishAngle(reading.degrees);
    }
    if (reading.err) {
      log::Printf("Fehler beim Lesen des Winkels: {}", reading.err);
      motor.StopSoft();
      break;
    }
    const ControlStep step = ComputeControlStep(reading.degrees, goal);
    if (step.arrived) {
      log::Printf("✅ Ziel erreicht bei {:.1f}°", reading.degrees);
      motor.StopSoft();
      break;
    }
    motor.Run(step.direction, step.speed);
    // Repeating the kick each pass does no harm; a watch already awake merely makes one more check
    // after the motor stops.
    KickLimitWatch();
    std::this_thread::sleep_for(kControlPause);
  }
  log::Line("🏁 Bewegung abgeschlossen.");
}

// Callers hold mu, so angle and time stamp of one reading are not mixed with those of another.
void Server::PublishAngle(double degrees) {
  motor.SetCurrAngle(degrees);
  // Relaxed order is enough, because the time only decides when the watch reads next and no other
  // data is handed over through it.
  last_reading_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Server::KickLimitWatch() {
  {
    std::lock_guard lock(watch_mu_);
    // Set under watch_mu_, so a kick cannot slip in between the watch's test of the flag and its
    // falling asleep.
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
      // Cleared before the motor is tested, so a kick arriving during the inner loop remains set
      // and causes another round.
      watch_kicked_ = false;
    }
    while (motor.IsRunning()) {
      const auto last = Clock::time_point(Clock::duration(last_reading_.load()));
      const auto due = last + kWatchInterval;
      // With the last reading at 1000 ms, due is 1200. If a status request publishes at 1150
      // during the sleep, the next round moves due to 1350 and the watch skips its own reading.
      if (Clock::now() < due) {
        std::this_thread::sleep_until(due);
        continue;
      }
      hardware::AngleResult reading;
      {
        std::lock_guard lock(mu);
        // The motor may have stopped while this thread waited for mu; then no reading is needed.
        if (!motor.IsRunning()) break;
        reading = ads.ReadAngle();
        if (!reading.err) PublishAngle(reading.degrees);
      }
      // Without a reading the end limits cannot be tested, so the motor is braked and the watch
      // waits for the next kick.
      if (reading.err) {
        log::Printf("Fehler beim Lesen des Winkels: {}", reading.err);
        motor.StopSoft();
        break;
      }
    }
  }
}

}  // namespace kestrava::web
