#include "sim/rig_state.h"

#include <sstream>
#include <string>

#include "platform/file.h"
#include "platform/log.h"
#include "platform/wiring.h"

namespace kestrava::sim {

using wiring::kEnable;
using wiring::kIn1;
using wiring::kIn2;

RigState::RigState(RigConfig c)
    : config(std::move(c)), mast(config.start_angle, config.block, born, config.inertia) {
  if (!config.trace_path.empty()) {
    RestoreLevels();
    trace = std::make_unique<TraceFile>(config.trace_path);
  }
  if (!config.conversions_path.empty()) {
    conversions_file = std::make_unique<TraceFile>(config.conversions_path);
  }
  for (int line : config.gpio_busy) {
    if (line >= 0 && static_cast<std::size_t>(line) < kLines)
      pins.owner[line] = Pins::kOtherProcess;
  }
}

// Lines that are no trace line are skipped; a file that cannot be read
// leaves every line low.
void RigState::RestoreLevels() {
  std::string text;
  (void)ReadFile(config.trace_path, text);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    double ms, at;
    int pin, high;
    if (fields >> ms >> pin >> high >> at && pin >= 0 && static_cast<std::size_t>(pin) < kLines) {
      pins.level[pin] = high != 0;
    }
  }
}

double RigState::Pull() const {
  const auto& level = pins.level;
  if (!level[kEnable] || level[kIn1] == level[kIn2]) return 0;
  // Below its starting duty the motor hums and does not turn the mast.
  if (duty * 100 < config.min_duty) return 0;
  // in1 high turns left, unless the motor's leads are swapped.
  return level[kIn1] != config.reversed_motor ? -config.speed : config.speed;
}

bool RigState::Braked() const {
  return config.brake_pin && pins.level[*config.brake_pin] != config.brake_release_high;
}

void RigState::MeasureDuty(bool high, Clock::time_point now) {
  if (high) {
    // A period is rise to rise; one far longer than the PWM's is a new start.
    const auto period = now - rose;
    if (rose != Clock::time_point{} && period > Clock::duration::zero() &&
        period <= std::chrono::milliseconds(20)) {
      duty = fell >= rose ? std::chrono::duration<double>(fell - rose) / period : 1.0;
    } else {
      duty = 1;
    }
    rose = now;
  } else {
    fell = now;
  }
}

void RigState::WatchBrake() {
  const auto& level = pins.level;
  const bool driving = level[kEnable] && level[kIn1] != level[kIn2];
  const bool against = Braked() && driving;
  if (against && !against_brake) {
    ++brake_faults;
    log::Printf("⚠️ Simulierter Rotor: der Motor treibt gegen die angezogene Bremse ({:.1f}°)",
                mast.angle);
  }
  // One fault lasts until the bridge stops driving its direction or the
  // brake comes off; the PWM's low parts are part of it.
  if (against) against_brake = true;
  if (!Braked() || level[kIn1] == level[kIn2]) against_brake = false;
}

void RigState::SetLevel(std::uint8_t pin, bool high) {
  if (pins.level[pin] == high) return;
  const auto now = Now();
  Advance(now);
  if (pin == kEnable) MeasureDuty(high, now);
  pins.level[pin] = high;
  const double ms = Ms(now);
  TraceLine(ms, pin, high);
  if (pins.recording) pins.events.push_back(PinEvent{ms, pin, high, mast.angle});
  WatchBrake();
}

void RigState::TraceLine(double ms, std::uint8_t pin, bool high) const {
  if (trace) trace->PinChange(ms, pin, high, mast.angle);
}

}  // namespace kestrava::sim
