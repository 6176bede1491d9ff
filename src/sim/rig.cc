/*
 * Gives out the simulated GPIO chip and I2C devices and answers for the mast, pins and counters
 * behind them. Every handle works on the one RigState, so a level written through the chip changes
 * the motor's pull, and with it the angle read next. The accessors for changing state each lock
 * for their own call only; two calls in a row may see different moments.
 */
#include "sim/rig.h"

#include <fmt/ranges.h>

#include <cerrno>
#include <mutex>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/wiring.h"
#include "sim/rig_state.h"

namespace kestrava::sim {
namespace {

constexpr int kBus = wiring::kI2CBus;

}  // namespace

Rig::Rig(RigConfig config) : state_(std::make_unique<RigState>(std::move(config))) {}
Rig::~Rig() = default;

const RigConfig& Rig::Config() const {
  return state_->config;
}

GpioOpenResult Rig::OpenGpio() {
  if (state_->config.gpio_refuse) return {nullptr, Error::FromErrno("gpiochip0", EACCES)};
  std::lock_guard lock(state_->mu);
  // Ids count from 1 because 0 in the owner table marks a free line and -1 another process. A
  // refused open returns earlier and is not counted, so GpioReleased does not wait for it.
  const int id = ++state_->pins.chips_opened;
  return {NewSimGpio(*state_, id), {}};
}

I2COpenResult Rig::OpenI2C(int bus, std::uint8_t addr) {
  const std::string node = fmt::format("/dev/i2c-{}", bus);
  if (state_->config.i2c == RigConfig::I2C::Absent || bus != kBus) {
    return {nullptr, Error::FromErrno("open " + node, ENOENT)};
  }
  // Like the real I2C_SLAVE request, any 7-bit address is accepted; a
  // missing device shows only when a transfer is not acknowledged.
  if (addr > 0x7F) {
    return {nullptr,
            Error::FromErrno(fmt::format("set address 0x{:02x} on {}", addr, node), EINVAL)};
  }
  return {NewSimI2C(*state_, bus, addr), {}};
}

double Rig::Angle() const {
  std::lock_guard lock(state_->mu);
  return state_->AngleAt(state_->Now());
}

void Rig::SetAngle(double degrees) {
  std::lock_guard lock(state_->mu);
  // The motion since the last pin change is dropped, not added; a motor still pulling turns the
  // mast on from the new angle.
  state_->mast.Set(state_->Now(), degrees);
}

bool Rig::Level(std::uint8_t pin) const {
  std::lock_guard lock(state_->mu);
  // The range test comes first, so a pin from 54 up reads low instead of indexing past the array.
  return pin < kLines && state_->pins.level[pin];
}

bool Rig::GpioReleased() const {
  std::lock_guard lock(state_->mu);
  return state_->pins.chips_opened > 0 && state_->pins.chips_released == state_->pins.chips_opened;
}

void Rig::RecordPins(bool on) {
  std::lock_guard lock(state_->mu);
  state_->pins.recording = on;
}

std::vector<PinEvent> Rig::PinEvents() const {
  std::lock_guard lock(state_->mu);
  // Copied under the lock, since a pin change on another thread may grow the vector.
  return state_->pins.events;
}

int Rig::BrakeFaults() const {
  std::lock_guard lock(state_->mu);
  return state_->brake_faults;
}

int Rig::Conversions() const {
  std::lock_guard lock(state_->mu);
  return state_->adc.conversions;
}

Error Rig::RunPowerCommand(const std::vector<std::string>& args) const {
  if (state_->config.power_program.empty()) {
    log::Printf("🖥️ Simulierter Rotor: sudo {} nicht ausgeführt", fmt::join(args, " "));
    return {};
  }
  return RunProgram(state_->config.power_program, args);
}

Rig& ProcessRig() {
  // Never destroyed: tasks may still drive the pins until the process ends.
  static Rig* rig = new Rig(ConfigFromEnv());
  return *rig;
}

}  // namespace kestrava::sim
