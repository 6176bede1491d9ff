#include "hardware/motor.h"

#include <utility>

#include "platform/log.h"
#include "platform/rig.h"
#include "platform/wiring.h"

namespace kestrava::hardware {
namespace {

using wiring::kEnable;
using wiring::kIn1;
using wiring::kIn2;

}  // namespace

Motor::Motor(std::unique_ptr<GpioChip> chip, const RunnerFactory& runner)
    : chip_(std::move(chip)),
      runner_(runner ? runner(shared_) : std::make_unique<ThreadPwm>(shared_)) {}

Motor::~Motor() {
  Close();
}

void Motor::Attach(EventLoop& loop, std::function<void(PwmExit)> on_end) {
  on_end_ = std::move(on_end);
  bell_ = loop.NewDoorbell([this] {
    const std::uint32_t e = ended_.exchange(0, std::memory_order_acq_rel);
    if (e == 0) return;
    const auto run = static_cast<std::uint16_t>(e >> 8);
    std::unique_lock lock(mu_);
    if (run != run_ || run == 0) return;  // a run already finished
    lock.unlock();
    if (on_end_) on_end_(static_cast<PwmExit>((e & 0xFF) - 1));
  });
}

Error Motor::AttachBrake(std::uint8_t line, bool release_high) {
  std::lock_guard lock(mu_);
  if (Error err = chip_->SetOutput(line, !release_high)) return err;
  brake_line_ = line;
  brake_release_high_ = release_high;
  brake_released_ = false;
  return {};
}

void Motor::SetBrakeReleased(bool released) {
  std::lock_guard lock(mu_);
  if (brake_line_ < 0 || closed_ || (!released && run_ != 0)) return;
  brake_released_ = released;
  chip_->Write(static_cast<std::uint8_t>(brake_line_), released == brake_release_high_);
}

bool Motor::BrakeReleased() const {
  std::lock_guard lock(mu_);
  return brake_line_ < 0 || brake_released_;
}

void Motor::Begin(Direction direction) {
  std::lock_guard lock(mu_);
  if (closed_ || direction == Direction::Stop) return;
  if (brake_line_ >= 0 && !brake_released_) {
    // The loop releases the brake first; a bridge driving against it would
    // strain the gear and the motor.
    log::Line("⚠️ Bremse angezogen – Motor bleibt aus");
    return;
  }
  // The previous run's PWM has ended (or was told to); it must be gone
  // before another one drives `enable`.
  runner_->Join();
  chip_->Write(kIn1, direction == Direction::Left);
  chip_->Write(kIn2, direction == Direction::Right);
  if (++last_run_ == 0) last_run_ = 1;
  run_ = last_run_;
  shared_.word.store(PwmCommand{run_, 0, false}.Pack(), std::memory_order_release);
  pwm_live_.store(true, std::memory_order_release);
  runner_->Start(std::make_unique<PwmCycle>(*chip_, shared_, run_, direction, 0),
                 [this](std::uint16_t run, PwmExit exit) {
                   pwm_live_.store(false, std::memory_order_release);
                   ended_.store(std::uint32_t{run} << 8 | (static_cast<std::uint32_t>(exit) + 1),
                                std::memory_order_release);
                   if (bell_) bell_->Ring();
                 });
}

void Motor::SetDuty(int duty) {
  PwmCommand cmd = PwmCommand::Unpack(shared_.word.load(std::memory_order_relaxed));
  if (cmd.run == 0) return;
  cmd.duty = duty;
  shared_.word.store(cmd.Pack(), std::memory_order_release);
  runner_->Wake();
}

void Motor::RequestStop() {
  PwmCommand cmd = PwmCommand::Unpack(shared_.word.load(std::memory_order_relaxed));
  if (cmd.run == 0) return;
  cmd.stop = true;
  shared_.word.store(cmd.Pack(), std::memory_order_release);
  runner_->Wake();
}

void Motor::Finish() {
  std::lock_guard lock(mu_);
  run_ = 0;
  shared_.word.store(0, std::memory_order_release);
  runner_->Wake();
  if (!closed_) WriteLow();
}

void Motor::WriteLow() {
  chip_->Write(kIn1, false);
  chip_->Write(kIn2, false);
  chip_->Write(kEnable, false);
}

void Motor::SetPosition(double degrees, std::int64_t at_ns, double rate) {
  shared_.StorePosition({degrees, at_ns, rate});
  runner_->Wake();
}

void Motor::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  run_ = 0;
  shared_.word.store(0, std::memory_order_release);
  runner_->Wake();
  // Once the PWM has been joined nothing can set a line high after these.
  runner_->Join();
  WriteLow();
  // The bridge is low: now the brake holds the mast.
  if (brake_line_ >= 0) {
    brake_released_ = false;
    chip_->Write(static_cast<std::uint8_t>(brake_line_), !brake_release_high_);
  }
  // Nothing is left to do about a failed release but to tell: the lines are
  // low already.
  if (Error err = chip_->Release()) log::Printf("GPIO konnte nicht freigegeben werden: {}", err);
}

void Motor::DriveSafeForExit() noexcept {
  chip_->DriveSafeForExit();
}

std::unique_ptr<Motor> NewMotorOn(GpioOpenResult opened, Motor::RunnerFactory runner) {
  if (opened.err) log::Fatalf("GPIO konnte nicht geöffnet werden: {}", opened.err);
  std::unique_ptr<Motor> m(new Motor(std::move(opened.chip), runner));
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
