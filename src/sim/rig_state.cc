#include "sim/rig_state.h"

#include <sstream>
#include <string>

#include "platform/file.h"
#include "platform/wiring.h"

namespace kestrava::sim {

using wiring::kEnable;
using wiring::kIn1;
using wiring::kIn2;

RigState::RigState(RigConfig c)
    : config(std::move(c)), mast(config.start_angle, config.block, born) {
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

double RigState::Rate() const {
  const auto& level = pins.level;
  if (!level[kEnable] || level[kIn1] == level[kIn2]) return 0;
  // in1 high turns left, unless the motor's leads are swapped.
  return level[kIn1] != config.reversed_motor ? -config.speed : config.speed;
}

void RigState::SetLevel(std::uint8_t pin, bool high) {
  if (pins.level[pin] == high) return;
  const auto now = Now();
  Advance(now);
  pins.level[pin] = high;
  const double ms = Ms(now);
  TraceLine(ms, pin, high);
  if (pins.recording) pins.events.push_back(PinEvent{ms, pin, high, mast.angle});
}

void RigState::TraceLine(double ms, std::uint8_t pin, bool high) const {
  if (trace) trace->PinChange(ms, pin, high, mast.angle);
}

}  // namespace kestrava::sim
