#include "sim/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/log.h"
#include "sim/mast.h"
#include "sim/pins.h"

namespace kestrava::sim {
namespace {

// Parses a whole decimal number; false for anything else.
bool ParseNumber(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// "3" or "3,7,12": positive whole numbers separated by commas.
bool ParseCounts(std::string_view text, std::vector<int>& out) {
  out.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    double n;
    if (!ParseNumber(item.c_str(), n) || n < 1 || n != std::floor(n) || n > 1e9) return false;
    out.push_back(static_cast<int>(n));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// "27" or "17,22": line numbers below the chip's line count.
bool ParseLines(std::string_view text, std::vector<int>& out) {
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string item(text.substr(0, comma));
    double n;
    if (!ParseNumber(item.c_str(), n) || n < 0 || n != std::floor(n) || n >= kLines) return false;
    out.push_back(static_cast<int>(n));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

void Fallback(const char* name, const char* value, std::string_view used) {
  log::Printf("sim: {}=\"{}\" nicht verstanden, verwende {}", name, value, used);
}

}  // namespace

RigConfig ConfigFromEnv() {
  RigConfig c;
  if (const char* v = std::getenv("KESTRAVA_SIM_ANGLE")) {
    double a;
    if (ParseNumber(v, a) && a >= kMinAngle && a <= kMaxAngle) {
      c.start_angle = a;
    } else {
      Fallback("KESTRAVA_SIM_ANGLE", v, fmt::format("{}", c.start_angle));
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_SPEED")) {
    double s;
    if (ParseNumber(v, s) && s >= 0) {
      c.speed = s;
    } else {
      Fallback("KESTRAVA_SIM_SPEED", v, fmt::format("{}", c.speed));
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_I2C")) {
    const std::string_view text(v);
    constexpr std::string_view kFailAfter = "fail-after:";
    constexpr std::string_view kFailAt = "fail-at:";
    double n;
    std::vector<int> list;
    if (text == "ok") {
      c.i2c = RigConfig::I2C::Ok;
    } else if (text == "absent") {
      c.i2c = RigConfig::I2C::Absent;
    } else if (text.starts_with(kFailAfter) && ParseNumber(v + kFailAfter.size(), n) && n >= 0 &&
               n == std::floor(n) && n <= 1e9) {
      c.i2c = RigConfig::I2C::FailAfter;
      c.fail_after = static_cast<int>(n);
    } else if (text.starts_with(kFailAt) && ParseCounts(text.substr(kFailAt.size()), list)) {
      c.i2c = RigConfig::I2C::FailAt;
      c.fail_at = std::move(list);
    } else {
      Fallback("KESTRAVA_SIM_I2C", v, "ok");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_GPIO")) {
    const std::string_view text(v);
    constexpr std::string_view kBusy = "busy:";
    std::vector<int> busy;
    if (text == "ok" || text == "refuse") {
      c.gpio_refuse = text == "refuse";
    } else if (text.starts_with(kBusy) && ParseLines(text.substr(kBusy.size()), busy)) {
      c.gpio_busy = std::move(busy);
    } else {
      Fallback("KESTRAVA_SIM_GPIO", v, "ok");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_BLOCK")) {
    double a;
    if (ParseNumber(v, a) && a >= kMinAngle && a <= kMaxAngle) {
      c.block = a;
    } else {
      Fallback("KESTRAVA_SIM_BLOCK", v, "kein Hindernis");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_WIRING")) {
    std::string_view text(v);
    bool pot = false, motor = false, ok = true;
    while (ok && text != "normal") {
      const std::size_t comma = text.find(',');
      const std::string_view item = text.substr(0, comma);
      if (item == "pot-reversed") {
        pot = true;
      } else if (item == "motor-reversed") {
        motor = true;
      } else {
        ok = false;
      }
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    if (ok) {
      c.reversed_pot = pot;
      c.reversed_motor = motor;
    } else {
      Fallback("KESTRAVA_SIM_WIRING", v, "normal");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_TRACE")) c.trace_path = v;
  if (const char* v = std::getenv("KESTRAVA_SIM_CONVERSIONS")) c.conversions_path = v;
  if (const char* v = std::getenv("KESTRAVA_SIM_PER_CLIENT")) {
    double n;
    if (ParseNumber(v, n) && n >= 1 && n == std::floor(n) && n <= 1e6) {
      c.per_client = static_cast<std::size_t>(n);
    } else {
      Fallback("KESTRAVA_SIM_PER_CLIENT", v, "die Grenze des Dienstes");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_POWER")) c.power_program = v;
  return c;
}

}  // namespace kestrava::sim
