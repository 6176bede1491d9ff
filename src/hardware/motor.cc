#include "hardware/motor.h"

#include <functional>
#include <thread>
#include <utility>

#include "hardware/rendezvous.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/rig.h"
#include "platform/wiring.h"

namespace kestrava::hardware {
namespace {

using namespace std::chrono_literals;

using wiring::kEnable;
using wiring::kIn1;
using wiring::kIn2;
using wiring::kLeftLimit;
using wiring::kRightLimit;

constexpr std::int64_t kPeriodNs = wiring::kPwmPeriod.count();
constexpr std::int64_t kNsPerDuty = kPeriodNs / 100;  // 100 duty steps make the period
constexpr std::int64_t kCatchUpLimitNs = 10 * kPeriodNs;
// Above ordinary threads, well below the kernel's own real-time work.
constexpr int kPwmPriority = 20;

constexpr int kRampUpStep = 5;
constexpr auto kRampUpDelay = 50ms;
constexpr int kRampDownStep = 5;
constexpr auto kRampDownDelay = 80ms;
constexpr auto kStopHandoverLimit = 1s;

}  // namespace

struct Motor::Channels {
  explicit Channels(std::function<void()> wake) : stop(std::move(wake)) {}
  Rendezvous<bool> stop;  // soft stop -> PWM task
  Rendezvous<bool> done;  // PWM task -> the soft stop whose request it took
};

Motor::Motor(std::unique_ptr<GpioChip> chip) : chip_(std::move(chip)) {}

Motor::~Motor() {
  Close();
}

void Motor::WakePwm() {
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
}

void Motor::SetDutyLocked(int duty) {
  duty_.store(duty, std::memory_order_release);
  WakePwm();
}

void Motor::AcquirePwm() {
  int expected = 0;
  while (!pwm_tasks_.compare_exchange_weak(expected, 1, std::memory_order_acq_rel)) {
    if (expected != 0) pwm_tasks_.wait(expected, std::memory_order_acquire);
    expected = 0;
  }
}

void Motor::ReleasePwm(std::uint32_t run) {
  pwm_tasks_.store(0, std::memory_order_release);
  pwm_tasks_.notify_all();
  std::uint32_t ended = ended_run_.load(std::memory_order_relaxed);
  while (ended < run && !ended_run_.compare_exchange_weak(ended, run, std::memory_order_acq_rel)) {
  }
  ended_run_.notify_all();
}

void Motor::WaitPwmEnded(std::uint32_t run) {
  for (std::uint32_t e = ended_run_.load(std::memory_order_acquire); e < run;
       e = ended_run_.load(std::memory_order_acquire)) {
    ended_run_.wait(e, std::memory_order_acquire);
  }
}

void Motor::Run(Direction direction, int speed) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const std::uint32_t live = live_run_.load(std::memory_order_relaxed);
  const bool running = live != 0;
  if (running && direction == direction_ && speed == duty_.load(std::memory_order_relaxed)) {
    return;
  }
  if (running && direction != direction_) {
    log::Line("↩️ Richtungswechsel erkannt → StopSoft()");
    // Bound to this run: if it has ended before the task gets going, the
    // task leaves whatever runs then alone.
    tasks_.Spawn([this, live] { StopRun(live); });
    return;
  }

  switch (direction) {
    case Direction::Left:
      chip_->Write(kIn1, true);
      chip_->Write(kIn2, false);
      break;
    case Direction::Right:
      chip_->Write(kIn1, false);
      chip_->Write(kIn2, true);
      break;
    case Direction::Stop:
      chip_->Write(kIn1, false);
      chip_->Write(kIn2, false);
      direction_ = Direction::Stop;
      return;
  }

  if (!running) {
    const std::uint32_t run = ++last_run_;
    channels_ = std::make_shared<Channels>([this] { WakePwm(); });
    stop_begun_ = false;
    live_run_.store(run, std::memory_order_release);
    // Out of threads, the PWM task does not happen: the run is then like
    // one ended at a limit, which the next soft stop resolves.
    if (!tasks_.Spawn([this, run, direction, ch = channels_] { pwmLoop(run, direction, ch); })) {
      ReleasePwm(run);
    }
  }
  direction_ = direction;
  const std::uint32_t run = live_run_.load(std::memory_order_relaxed);
  tasks_.Spawn([this, run, speed] { RampUpRun(run, speed, kRampUpStep, kRampUpDelay); });
}

void Motor::RampUp(int target, int step, std::chrono::nanoseconds delay) {
  RampUpRun(live_run_.load(std::memory_order_acquire), target, step, delay);
}

void Motor::RampDown(int step, std::chrono::nanoseconds delay) {
  RampDownRun(live_run_.load(std::memory_order_acquire), step, delay);
}

void Motor::RampUpRun(std::uint32_t run, int target, int step, std::chrono::nanoseconds delay) {
  // A ramp-up may write only while its run is under way and no soft stop of
  // it has begun; the first check that fails ends it without a word.
  auto mine = [&] { return run != 0 && live_run_.load() == run && !stop_begun_; };
  int d;
  {
    std::lock_guard lock(mu_);
    if (!mine()) return;
    d = duty_.load(std::memory_order_relaxed);
  }
  // A step that does not climb would never reach the target.
  while (step > 0 && d < target) {
    {
      std::lock_guard lock(mu_);
      if (!mine()) return;
      // Logged under mu_ so that no step line can follow the start of a
      // soft stop that has already ended this ramp.
      if (d != duty_.load(std::memory_order_relaxed)) log::Printf("🧘 RampUp d= {}", d);
      SetDutyLocked(d);
    }
    std::this_thread::sleep_for(delay);
    d += step;
  }
  std::lock_guard lock(mu_);
  if (!mine()) return;
  SetDutyLocked(target);
  log::Printf("⚡️ Vollgas erreicht: {}%", target);
}

void Motor::RampDownRun(std::uint32_t run, int step, std::chrono::nanoseconds delay) {
  // Ends quietly once its run is over: the stopped state holds duty 0.
  auto mine = [&] { return run != 0 && live_run_.load() == run; };
  int d;
  {
    std::lock_guard lock(mu_);
    if (!mine()) return;
    d = duty_.load(std::memory_order_relaxed);
  }
  while (step > 0 && d > 0) {
    {
      std::lock_guard lock(mu_);
      if (!mine()) return;
      if (d != duty_.load(std::memory_order_relaxed)) log::Printf("🧘 RampDown d= {}", d);
      SetDutyLocked(d);
    }
    std::this_thread::sleep_for(delay);
    d -= step;
  }
  std::lock_guard lock(mu_);
  if (!mine()) return;
  SetDutyLocked(0);
}

void Motor::StopSoft() {
  StopRun(0);
}

void Motor::StopRun(std::uint32_t wanted) {
  std::uint32_t run;
  std::shared_ptr<Channels> channels;
  {
    std::lock_guard lock(mu_);
    run = live_run_.load(std::memory_order_relaxed);
    if (run == 0 || (wanted != 0 && run != wanted)) return;
    stop_begun_ = true;
    channels = channels_;
  }
  log::Line("🧘 Sanftes Stoppen gestartet...");
  RampDownRun(run, kRampDownStep, kRampDownDelay);

  // The request goes only to this run's PWM task. If that task is gone (an
  // end limit, or another soft stop ended it) nobody takes it.
  if (channels->stop.SendFor(true, kStopHandoverLimit)) {
    channels->done.Receive();
  } else {
    log::Line("⚠️ PWM-Loop reagiert nicht – Zwangsstopp");
  }

  {
    std::lock_guard lock(mu_);
    // A newer run has started meanwhile: it is not this soft stop's to end.
    if (last_run_ != run) return;
    SetDutyLocked(0);
    live_run_.store(0, std::memory_order_release);
    direction_ = Direction::Stop;
    WakePwm();
    // Under mu_, so that a Run that starts the next run cannot have its
    // inputs overwritten by these.
    chip_->Write(kIn1, false);
    chip_->Write(kIn2, false);
    chip_->Write(kEnable, false);
  }
  // Without the handover the task may, in theory, still be between two
  // cycles (starved for a whole second); it leaves at its next look.
  WaitPwmEnded(run);
  log::Line("✅ Motor gestoppt.");
}

void Motor::Close() {
  std::lock_guard closing(close_mu_);
  if (released_) return;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // No run starts from here on, so this ends with none under way, however
  // many the callers (a move task, a reversal's soft stop) started before.
  for (std::uint32_t run; (run = live_run_.load(std::memory_order_acquire)) != 0;) {
    StopRun(run);
  }
  // With no run under way every task ends: the PWM task at its next look,
  // a ramp at its next step, a reversal's soft stop by its handshake or its
  // timer. The PWM task writes without mu_; once it has been joined, nothing
  // can set a line high after the writes below.
  tasks_.Close();

  std::lock_guard lock(mu_);
  chip_->Write(kIn1, false);
  chip_->Write(kIn2, false);
  chip_->Write(kEnable, false);
  // Nothing is left to do about a failed release but to tell: the lines are
  // low already.
  if (Error err = chip_->Release()) log::Printf("GPIO konnte nicht freigegeben werden: {}", err);
  released_ = true;
}

void Motor::DriveLowForExit() noexcept {
  chip_->DriveLowForExit();
}

void Motor::pwmLoop(std::uint32_t run, Direction direction, std::shared_ptr<Channels> ch) {
  // Wake on time, and ahead of ordinary threads where the process may do
  // so; without it the task simply runs as it is.
  PreferRealtime(kPwmPriority);

  log::Printf("🔄 PWM-Loop gestartet. Drehrichtung:  {}", DirectionText(direction));
  // Normally the previous task has long gone; this only waits out one that a
  // soft stop gave up on and that has not yet noticed its run ended.
  AcquirePwm();

  // Nothing in the loop allocates, logs or locks: the duty and the run are
  // atomics written under mu_, and the stop poll is lock-free while nobody
  // offers a request.
  std::int64_t period_start = MonotonicNs();
  for (;;) {
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    if (ch->stop.TryReceive()) {
      chip_->Write(kEnable, false);
      log::Line("🛑 PWM-Loop beendet");
      ReleasePwm(run);
      ch->done.Send(true);
      return;
    }
    const int duty = duty_.load(std::memory_order_acquire);
    if (live_run_.load(std::memory_order_acquire) != run) {
      // A soft stop timed out on this task and ended the run.
      chip_->Write(kEnable, false);
      log::Line("🛑 PWM-Loop beendet");
      ReleasePwm(run);
      return;
    }
    const double angle = curr_angle_.load(std::memory_order_relaxed);
    // Only the limit ahead counts, so a mast beyond one can be driven back.
    // NaN compares false both ways and never stops the task.
    if ((direction == Direction::Left && angle < kLeftLimit) ||
        (direction == Direction::Right && angle > kRightLimit)) {
      log::Line("🏁 Endanschlag erreicht.");
      chip_->Write(kEnable, false);
      ReleasePwm(run);
      // Nobody waits for this report (a soft stop receives only after
      // handing over its request), so it must not block the task.
      ch->done.TrySend(true);
      return;
    }
    if (duty <= 0) {
      chip_->Write(kEnable, false);
      wake_.wait(seen, std::memory_order_acquire);
      period_start = MonotonicNs();
      continue;
    }
    // Absolute deadlines: the cycle's own work and late wake-ups do not
    // stretch the period.
    chip_->Write(kEnable, true);
    SleepUntilNs(period_start + duty * kNsPerDuty);
    chip_->Write(kEnable, false);
    period_start += kPeriodNs;
    SleepUntilNs(period_start);
    // A late wake-up is made good by the next period, so the mean stays at
    // 8 ms; only after a long hold-up (a stopped process, a starved machine)
    // start afresh instead of hurrying through the missed periods.
    const std::int64_t now = MonotonicNs();
    if (now - period_start > kCatchUpLimitNs) period_start = now;
  }
}

bool Motor::IsRunning() const {
  return live_run_.load(std::memory_order_acquire) != 0;
}

Direction Motor::GetDirection() const {
  std::lock_guard lock(mu_);
  return direction_;
}

int Motor::GetPWM() const {
  return duty_.load(std::memory_order_acquire);
}

void Motor::SetCurrAngle(double degrees) {
  curr_angle_.store(degrees, std::memory_order_relaxed);
  WakePwm();
}

double Motor::CurrAngle() const {
  return curr_angle_.load(std::memory_order_relaxed);
}

Motor::Snapshot Motor::Inspect() const {
  std::lock_guard lock(mu_);
  return Snapshot{live_run_.load() != 0, duty_.load(), direction_, last_run_,
                  pwm_tasks_.load(std::memory_order_acquire) != 0};
}

std::unique_ptr<Motor> NewMotorOn(GpioOpenResult opened) {
  if (opened.err) log::Fatalf("GPIO konnte nicht geöffnet werden: {}", opened.err);
  std::unique_ptr<Motor> m(new Motor(std::move(opened.chip)));
  // A line held by another program would leave the bridge half driven, by
  // this program and by that one: as fatal as a chip that does not open.
  for (std::uint8_t line : {kIn1, kIn2, kEnable}) {
    if (Error err = m->chip_->SetOutput(line)) {
      log::Fatalf("GPIO konnte nicht geöffnet werden: {}", err);
    }
  }
  m->chip_->Write(kEnable, false);
  return m;
}

std::unique_ptr<Motor> NewMotor() {
  return NewMotorOn(rig::OpenGpio());
}

}  // namespace kestrava::hardware
