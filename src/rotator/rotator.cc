// The rotator's life (start, close, the tasks it owns), the shared sensor
// reading, and the operations that do not drive the motor themselves:
// status, target, locator, calibration, power.
#include "rotator/rotator.h"

#include <cmath>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/rig.h"
#include "rotator/locator.h"
#include "rotator/rules.h"

namespace kestrava::rotator {
namespace {

using hardware::Direction;
using Clock = std::chrono::steady_clock;

// The power endpoint replies first; its command runs this much later.
constexpr auto kPowerDelay = std::chrono::seconds(2);

}  // namespace

Rotator::Rotator(hardware::Motor& m, hardware::ADS1115& a) : motor_(m), ads_(a) {}

Rotator::~Rotator() {
  Close();
}

std::unique_ptr<Rotator> NewRotator(hardware::Motor& m, hardware::ADS1115& a) {
  return std::make_unique<Rotator>(m, a);
}

void Rotator::Close() {
  closing_ = true;
  // Each waiter reads closing_ under its condition variable's mutex: taking
  // that mutex once here makes sure it is either still before its test or
  // already waiting when the notification comes.
  { std::lock_guard lock(mu_); }
  hold_cv_.notify_all();
  stop_cv_.notify_all();
  close_cv_.notify_all();
  { std::lock_guard lock(watch_mu_); }
  watch_cv_.notify_all();
  tasks_.Close();
}

bool Rotator::SleepUnlessClosing(Clock::duration d) {
  std::unique_lock lock(mu_);
  return close_cv_.wait_for(lock, d, [this] { return closing_.load(); });
}

void Rotator::SpawnStop(std::function<void()> stop) {
  if (closing_) return;
  if (!tasks_.Spawn(stop) && !closing_) stop();
}

void Rotator::SetVersion(const std::string& ver, const std::string& builddate) {
  version_ = ver + " vom " + builddate;
}

void Rotator::Start() {
  {
    // A failed reading gives 0 for all three; the service starts anyway.
    // current_alt keeps the first status request from seeing a self-motion.
    auto reading = ads_.ReadAngle();
    std::lock_guard lock(mu_);
    target = reading.degrees;
    current_alt = reading.degrees;
    curr_voltage = reading.volts;
  }
  StartLimitWatch();
}

bool Rotator::IsMoving() const {
  return motor_.IsRunning();
}

bool Rotator::MovingRight() const {
  return motor_.GetDirection() == Direction::Right;
}

AngleStatus Rotator::Status() {
  return NoteStatus(ReadSensor());
}

AngleStatus Rotator::RecentStatus(Clock::duration max_age) {
  {
    std::lock_guard lock(read_mu_);
    if (!read_in_flight_ && read_last_.seq != 0 && !read_last_.err &&
        Clock::now() - read_last_.at <= max_age) {
      const Reading reading = read_last_;
      return NoteStatus(reading);
    }
  }
  return Status();
}

Rotator::Pursuit Rotator::CurrentPursuit() {
  std::lock_guard lock(mu_);
  return {target, (move_tasks_ > 0 && !stopping_) || pending_target_};
}

AngleStatus Rotator::NoteStatus(const Reading& reading) {
  if (reading.err) return {0, 0, 0, {Fault::Failed, reading.err.Text()}};
  double goal;
  {
    std::lock_guard lock(mu_);
    // Once per conversion, however many callers share it; a late caller
    // holding an older conversion does not move current_alt back.
    if (reading.seq > status_seq_) {
      status_seq_ = reading.seq;
      const double diff = std::fabs(reading.degrees - current_alt);
      if (!motor_.IsRunning() && diff > 2) {
        log::Printf("Eigenbewegung um {} von {} nach {} festgestellt", Fixed(diff, 1),
                    Fixed(current_alt, 1), Fixed(reading.degrees, 1));
      }
      current_alt = reading.degrees;
    }
    goal = target;
  }
  return {reading.degrees, goal, reading.volts, {}};
}

bool Rotator::StoreTarget(double value) {
  std::lock_guard lock(mu_);
  target = value;
  ++target_seq_;
  if (!stopping_) return true;
  // The motor is still ramping down from a STOP; the move starts once it
  // has stopped.
  pending_target_ = true;
  pending_run_ = Direction::Stop;
  return false;
}

Outcome Rotator::SetTarget(double degrees) {
  // Only finite angles within the mechanical range: any other target could
  // never be reached and would keep the motor turning for ever.
  if (!std::isfinite(degrees) || degrees < kLeftLimit || degrees > kRightLimit) {
    return {Fault::BadInput, "Ungültiger Winkel"};
  }
  const bool start = StoreTarget(degrees);
  log::Printf("🎯 Neuer Zielwinkel: {:.1f}°", degrees);
  if (start && !motor_.IsRunning()) StartMoveTask();
  return {};
}

Bearing Rotator::PointAt(std::string_view from, std::string_view to) {
  log::Printf("📡 Berechne Richtung von {} nach {} ...", log::Untrusted(from), log::Untrusted(to));

  const LatLon a = MaidenheadToLatLon(from);
  const LatLon b = MaidenheadToLatLon(to);
  if (!a.ok || !b.ok) return {0, 0, {Fault::BadInput, "Ungültiger Locator"}};
  const DistanceBearing db = DistanceAndBearing(a.lat, a.lon, b.lat, b.lon);
  {
    std::lock_guard lock(mu_);
    dist = db.dist;
  }
  const bool start = StoreTarget(db.bearing);
  log::Printf("Zielrichtung: {}° – Entfernung: {} km", Fixed(db.bearing, 1), Fixed(db.dist, 1));
  if (start && !motor_.IsRunning()) StartMoveTask();
  return {db.dist, db.bearing, {}};
}

Calibrated Rotator::Calibrate(CalibrationEnd end) {
  auto [volts, err] = ads_.ReadVoltage();
  if (err) {
    log::Line("Fehler beim Lesen des Poti");
    return {0, {Fault::Failed, "Fehler beim Lesen der Spannung"}};
  }
  hardware::Calibration& cal = ads_.calibration();
  if (end == CalibrationEnd::Max) {
    cal.SetMaxVoltage(volts);
  } else if (end == CalibrationEnd::Min) {
    cal.SetMinVoltage(volts);
  } else {
    return {0, {Fault::BadInput, "Ungültiger Typ"}};
  }
  // The new point is live from here on, even if the file cannot be written.
  // The client learns only that saving failed; the log keeps why.
  if (Error err = cal.Save("calibration.json")) {
    log::Printf("❌ Fehler beim Speichern der Kalibrierung: {}", err);
    return {0, {Fault::Failed, "Fehler beim Speichern"}};
  }
  log::Printf("Kalibrierung ({}): {:.3f} V gespeichert", end == CalibrationEnd::Max ? "max" : "min",
              volts);
  return {volts, {}};
}

Outcome Rotator::Power(PowerAction action) {
  log::Line("⚠️  Shutdown über Weboberfläche angefordert!");
  switch (action) {
    case PowerAction::Shutdown:
      StartPowerTask("🖥️  Raspberry Pi wird jetzt heruntergefahren ...",
                     {"shutdown", "-h", "now"}, "❌ Fehler beim Herunterfahren: ");
      return {};
    case PowerAction::Reboot:
      StartPowerTask("🖥️  Raspberry Pi wird neu gestartet ...", {"reboot"},
                     "❌ Fehler beim Reboot: ");
      return {};
    case PowerAction::Unknown:
      break;
  }
  return {Fault::BadInput, "Ungültige action"};
}

// The power tasks: after the delay, one command through sudo (on the board;
// the simulated rig keeps it from the machine it runs on).
void Rotator::StartPowerTask(const char* announce, std::vector<std::string> args,
                             const char* failure) {
  tasks_.Spawn([this, announce, args = std::move(args), failure] {
    if (SleepUnlessClosing(kPowerDelay)) return;
    log::Line(announce);
    if (Error err = rig::RunPowerCommand(args)) log::Printf("{}{}", failure, err);
  });
}

Rotator::Reading Rotator::ReadSensor() {
  std::unique_lock lock(read_mu_);
  if (read_in_flight_) {
    const std::uint64_t seen = read_last_.seq;
    read_cv_.wait(lock, [&] { return read_last_.seq != seen; });
    return read_last_;
  }
  read_in_flight_ = true;
  lock.unlock();
  hardware::AngleResult r = ads_.ReadAngle();
  if (!r.err) {
    {
      std::lock_guard guard(mu_);
      curr_voltage = r.volts;
    }
    PublishAngle(r.degrees);
  }
  lock.lock();
  read_last_ = Reading{r.degrees, r.volts, std::move(r.err), read_last_.seq + 1, Clock::now()};
  read_in_flight_ = false;
  Reading result = read_last_;
  lock.unlock();
  read_cv_.notify_all();
  return result;
}

void Rotator::PublishAngle(double degrees) {
  motor_.SetCurrAngle(degrees);
  last_reading_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace kestrava::rotator
