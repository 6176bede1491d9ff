#include "rotator/rotator.h"

#include <algorithm>
#include <cmath>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/rig.h"
#include "platform/wiring.h"
#include "rotator/controller.h"
#include "rotator/locator.h"

namespace kestrava::rotator {
namespace {

using hardware::Direction;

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

void Rotator::Stop() {
  log::Line("🛑 STOP gedrückt → Motor sanft abbremsen");
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = target_seq_;
  }
  // The soft stop starts before the reading: STOP never waits for the sensor.
  StopMotion();
  // The present angle becomes the target, but only a real one: a failed or
  // non-finite reading leaves the target as it was, and a target stored
  // since the STOP wins.
  const Reading reading = ReadSensor();
  if (!reading.err && std::isfinite(reading.degrees)) {
    std::lock_guard lock(mu_);
    if (target_seq_ == seq) target = reading.degrees;
  }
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

Outcome Rotator::Manual(Turn turn, bool hold) {
  const Reading reading = ReadSensor();
  if (reading.err) return {Fault::Failed, reading.err.Text()};
  const double angle = reading.degrees;
  // NaN passes both limit tests; nothing moves on such an angle.
  if (!std::isfinite(angle)) return {Fault::Failed, "Kalibrierung ungültig"};
  if (turn == Turn::None) return {};
  const bool left = turn == Turn::Left;
  const Direction dir = left ? Direction::Left : Direction::Right;
  if (left ? angle <= kLeftLimit : angle >= kRightLimit) {
    log::Line(left ? "🚫 Linksanschlag erreicht." : "🚫 Rechtsanschlag erreicht.");
    {
      std::lock_guard lock(mu_);
      hold_dir_ = Direction::Stop;
    }
    motor_.StopSoft();  // returns once the motor has stopped
  } else if (!(hold && ContinueHold(dir))) {
    log::Line(left ? "↩️ Manuell nach links" : "↪️ Manuell nach rechts");
    StartMotorRun(dir, hold);
  }
  return {};
}

Outcome Rotator::Move(Turn turn) {
  if (turn == Turn::None) return {Fault::BadInput, "Ungültige Richtung"};
  const Reading reading = ReadSensor();
  if (reading.err) return {Fault::Failed, reading.err.Text()};
  const double angle = reading.degrees;
  if (!std::isfinite(angle)) return {Fault::Failed, "Kalibrierung ungültig"};
  const bool left = turn == Turn::Left;
  const Direction dir = left ? Direction::Left : Direction::Right;
  if (left ? angle <= kLeftLimit : angle >= kRightLimit) {
    log::Line(left ? "🚫 Linksanschlag erreicht." : "🚫 Rechtsanschlag erreicht.");
    return {Fault::BadInput, "Endanschlag"};
  }
  log::Line(left ? "↩️ Manuell nach links" : "↪️ Manuell nach rechts");
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      pending_run_ = dir;
      pending_target_ = false;
      return {};
    }
  }
  StartMotorRun(dir, false);
  return {};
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

void Rotator::StartMoveTask() {
  tasks_.Spawn([this] { moveToTarget(); });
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

void Rotator::StartMotorRun(Direction direction, bool hold) {
  if (hold && !EnsureHoldWatch()) return;
  std::uint64_t token = 0;
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = stop_gen_;
    if (hold) {
      hold_dir_ = direction;
      hold_run_ = 0;
      token = ++hold_token_;
      hold_deadline_ = Clock::now() + kHoldLimit;
    } else {
      hold_dir_ = Direction::Stop;  // a plain motion has no dead-man
    }
  }
  if (hold) hold_cv_.notify_all();
  tasks_.Spawn([this, direction, hold, token, gen] {
    {
      // Under the lock, as in the move task: a STOP that came after this
      // request but before the run began finds the motor still stopped, so
      // the run must not begin at all; nor may it once the rotator closes.
      std::lock_guard lock(mu_);
      if (stop_gen_ != gen || closing_) return;
      motor_.Run(direction, 100);
    }
    KickLimitWatch();
    if (!hold) return;
    // The dead-man belongs to the run this request started (or found).
    const auto snap = motor_.Inspect();
    std::lock_guard lock(mu_);
    if (hold_token_ == token && snap.running) hold_run_ = snap.run;
  });
}

bool Rotator::EnsureHoldWatch() {
  std::lock_guard lock(hold_start_mu_);
  if (!hold_watch_started_) hold_watch_started_ = tasks_.Spawn([this] { HoldWatchLoop(); });
  return hold_watch_started_;
}

bool Rotator::ContinueHold(Direction dir) {
  const auto snap = motor_.Inspect();
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  if (hold_dir_ != dir || now >= hold_deadline_ || !snap.running ||
      (hold_run_ != 0 && hold_run_ != snap.run)) {
    return false;
  }
  hold_deadline_ = now + kHoldLimit;
  return true;
}

void Rotator::HoldWatchLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closing_) return;
    if (hold_dir_ == Direction::Stop) {
      hold_cv_.wait(lock);
      continue;
    }
    if (Clock::now() < hold_deadline_) {
      hold_cv_.wait_until(lock, hold_deadline_);
      continue;
    }
    // No repeat in time: the caller is gone, the motion ends.
    const std::uint32_t run = hold_run_;
    hold_dir_ = Direction::Stop;
    lock.unlock();
    const auto snap = motor_.Inspect();
    if (snap.running && (run == 0 || run == snap.run)) SpawnStop([this] { motor_.StopSoft(); });
    lock.lock();
  }
}

void Rotator::StopMotion() {
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = ++stop_gen_;
    stopping_ = true;
    pending_target_ = false;  // a target or motion from before this STOP is dropped
    pending_run_ = Direction::Stop;
    hold_dir_ = Direction::Stop;
  }
  SpawnStop([this, gen] {
    motor_.StopSoft();
    bool start;
    Direction run;
    {
      std::lock_guard lock(mu_);
      stop_done_ = std::max(stop_done_, gen);
      stop_cv_.notify_all();
      if (gen != stop_gen_) return;  // a newer stop has the last word
      if (closing_) return;          // nothing new starts once the rotator closes
      stopping_ = false;
      start = pending_target_;
      pending_target_ = false;
      run = pending_run_;
      pending_run_ = Direction::Stop;
    }
    if (run != Direction::Stop) {
      StartMotorRun(run, false);
    } else if (start) {
      StartMoveTask();
    }
  });
}

void Rotator::AwaitStopMotion() {
  std::unique_lock lock(mu_);
  const std::uint64_t gen = stop_gen_;
  stop_cv_.wait(lock, [&] { return stop_done_ >= gen || closing_; });
}

bool Rotator::ClaimGuardLine() {
  const auto snap = motor_.Inspect();
  std::lock_guard lock(mu_);
  if (!snap.running) return true;
  if (guarded_run_ == snap.run) return false;
  guarded_run_ = snap.run;
  return true;
}

void Rotator::GuardStop(const char* line) {
  log::Line(line);
  StopMotion();
}

void Rotator::moveToTarget() {
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (motor_.IsRunning() || closing_) return;
    gen = stop_gen_;
    ++move_tasks_;
  }
  log::Line("🚀 Starte Bewegung zum Zielwinkel ...");
  std::uint64_t goal_seq = 0;  // the stored target this step pursues
  bool arrived = false;
  bool closed = false;  // the rotator closes: the task leaves the motor as it is
  for (;;) {
    const Reading reading = ReadSensor();
    double goal;
    bool stopped;
    {
      std::lock_guard lock(mu_);
      if (reading.err) curr_voltage = 0;
      goal = target;
      goal_seq = target_seq_;
      stopped = stop_gen_ != gen;
      closed = closing_;
    }
    if (closed) break;
    if (stopped) {
      // A STOP (or a guard) ended this move, whatever the reading says. Its
      // soft stop is under way; a second one beside it would only wait out
      // the handshake's timer.
      AwaitStopMotion();
      break;
    }
    if (reading.err) {
      log::Printf("Fehler beim Lesen des Winkels: {}", reading.err);
      motor_.StopSoft();
      break;
    }
    if (!std::isfinite(reading.degrees)) {
      if (ClaimGuardLine()) log::Line(kBadAngleLine);
      motor_.StopSoft();
      break;
    }
    const ControlStep step = ComputeControlStep(reading.degrees, goal);
    if (step.arrived) {
      log::Printf("✅ Ziel erreicht bei {:.1f}°", reading.degrees);
      motor_.StopSoft();
      arrived = true;
      break;
    }
    {
      // Under the lock, so that a STOP either comes before this command and
      // is seen here, or after it and stops the run it started.
      std::lock_guard lock(mu_);
      stopped = stop_gen_ != gen;
      closed = closing_;
      if (!stopped && !closed) motor_.Run(step.direction, step.speed);
    }
    if (closed) break;
    if (stopped) {
      AwaitStopMotion();
      break;
    }
    KickLimitWatch();
    if (SleepUnlessClosing(kControlPause)) {
      closed = true;
      break;
    }
  }
  bool again;
  {
    std::lock_guard lock(mu_);
    --move_tasks_;
    if (closed) return;
    // A target stored while the arrival's soft stop ran found the motor
    // still running and started no move of its own: this task hands over.
    again = arrived && target_seq_ != goal_seq && stop_gen_ == gen && !stopping_;
  }
  log::Line("🏁 Bewegung abgeschlossen.");
  if (again) StartMoveTask();
}

void Rotator::PublishAngle(double degrees) {
  motor_.SetCurrAngle(degrees);
  last_reading_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Rotator::KickLimitWatch() {
  {
    std::lock_guard lock(watch_mu_);
    watch_kicked_ = true;
  }
  watch_cv_.notify_one();
}

void Rotator::StartLimitWatch() {
  tasks_.Spawn([this] { LimitWatchLoop(); });
}

void Rotator::LimitWatchLoop() {
  for (;;) {
    {
      // Asleep while the motor stands: nothing to watch, no wake-ups.
      std::unique_lock lock(watch_mu_);
      watch_cv_.wait(lock, [this] { return watch_kicked_ || closing_; });
      if (closing_) return;
      watch_kicked_ = false;
    }
    // The stall window: where and when the rotor was last seen to turn by 1°.
    bool window = false;
    double window_angle = 0;
    Clock::time_point window_start;
    std::uint32_t stopped_run = 0;  // the run this watch has stopped
    while (motor_.IsRunning() && !closing_) {
      const auto last = Clock::time_point(Clock::duration(last_reading_.load()));
      const auto due = last + kWatchInterval;
      if (Clock::now() >= due) {
        // Nobody else read lately: read here; the next pass looks at it.
        const Reading reading = ReadSensor();
        if (reading.err) {
          log::Printf("Fehler beim Lesen des Winkels: {}", reading.err);
          motor_.StopSoft();
          break;
        }
        continue;
      }
      // The latest reading, whoever took it.
      const double angle = motor_.CurrAngle();
      const auto snap = motor_.Inspect();
      if (snap.running && snap.run != stopped_run) {
        if (!std::isfinite(angle)) {
          stopped_run = snap.run;
          if (ClaimGuardLine()) GuardStop(kBadAngleLine);
        } else if (snap.duty >= kStallDuty && snap.driving) {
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
      // A kick does not cut the pause short; Close does.
      std::unique_lock lock(watch_mu_);
      watch_cv_.wait_until(lock, due, [this] { return closing_.load(); });
    }
  }
}

}  // namespace kestrava::rotator
