/*
 * Builds the rig's configuration from environment variables. ConfigFromEnv starts from the
 * struct's defaults and handles the variables one after another: numbers and lists go through
 * strict parsers into locals, and a field is set only once its text has passed. A rejected value
 * is logged through Fallback and leaves the default standing, so one bad variable does not affect
 * the others. The file paths and the power program are taken unchecked.
 */
#include "sim/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/log.h"
#include "platform/wiring.h"
#include "sim/mast.h"
#include "sim/pins.h"

namespace kestrava::sim {
namespace {

// Parses a whole decimal number; false for anything else.
bool ParseNumber(const char* text, double& out) {
  char* end = nullptr;
  // strtod sets errno on failure but does not clear it, so a stale value would refuse a good
  // number; "1e999" sets ERANGE and is refused.
  errno = 0;
  const double v = std::strtod(text, &end);
  // end == text catches empty input, *end trailing text such as "12x", and isfinite the words
  // "inf" and "nan", which strtod accepts. On failure `out` keeps its old value.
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
    // The upper bound keeps the cast to int in range. An empty item fails in ParseNumber, so "3,"
    // and "3,,7" are refused.
    if (!ParseNumber(item.c_str(), n) || n < 1 || n != std::floor(n) || n > 1e9) return false;
    out.push_back(static_cast<int>(n));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// "27" or "17,22": line numbers below the chip's line count.
bool ParseLines(std::string_view text, std::vector<int>& out) {
  // Appends without clearing, so callers pass an empty vector; after a refusal it may still hold
  // the items before the bad one.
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

// "1/0,2.0333/180,3/360": at least two points volts/degrees, the angles
// strictly rising.
bool ParseCurve(std::string_view text, std::vector<std::pair<double, double>>& out) {
  out.clear();
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t slash = item.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string volts(item.substr(0, slash)), degrees(item.substr(slash + 1));
    double v, a;
    if (!ParseNumber(volts.c_str(), v) || !ParseNumber(degrees.c_str(), a)) return false;
    // Pairs are stored angle first, the reverse of the text: "1/0,3/360" becomes (0, 1), (360, 3).
    // An equal angle is refused too, so no two points share one.
    if (!out.empty() && a <= out.back().first) return false;
    out.emplace_back(a, v);
    if (comma == std::string_view::npos) return out.size() >= 2;
    text.remove_prefix(comma + 1);
  }
}

// Only logs: `used` is text for the message, and the default stands because the caller has not
// touched the field.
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
      // c still holds the default here, so the message names the value really in use.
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
      // 0 is allowed: the conversion count then meets the limit at once, and the first start
      // already kills the bus.
      c.i2c = RigConfig::I2C::FailAfter;
      c.fail_after = static_cast<int>(n);
    } else if (text.starts_with(kFailAt) && ParseCounts(text.substr(kFailAt.size()), list)) {
      // Items start at 1 because the device counts an attempt before looking it up in this list.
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
  if (const char* v = std::getenv("KESTRAVA_SIM_INERTIA")) {
    double s;
    if (ParseNumber(v, s) && s >= 0 && s <= 60) {
      c.inertia = s;
    } else {
      Fallback("KESTRAVA_SIM_INERTIA", v, "0");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_MIN_DUTY")) {
    double d;
    if (ParseNumber(v, d) && d >= 0 && d <= 100) {
      c.min_duty = d;
    } else {
      Fallback("KESTRAVA_SIM_MIN_DUTY", v, "0");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_POT")) {
    std::vector<std::pair<double, double>> curve;
    if (ParseCurve(v, curve)) {
      c.pot = std::move(curve);
    } else {
      Fallback("KESTRAVA_SIM_POT", v, "1/0,3/360");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_BRAKE")) {
    std::string_view text(v);
    bool high = true;
    // The level suffix is cut off first so that the rest parses as a line number: "5:low" leaves
    // "5" with high false, while plain "5" keeps high true.
    if (text.ends_with(":low")) {
      high = false;
      text.remove_suffix(4);
    } else if (text.ends_with(":high")) {
      text.remove_suffix(5);
    }
    std::vector<int> line;
    // ParseLines accepts lists, so a comma is ruled out here; on success the vector holds exactly
    // one line and front() is valid. The bridge's own lines are refused.
    if (!text.empty() && text.find(',') == std::string_view::npos && ParseLines(text, line) &&
        line.front() != wiring::kIn1 && line.front() != wiring::kIn2 &&
        line.front() != wiring::kEnable) {
      c.brake_pin = line.front();
      c.brake_release_high = high;
    } else {
      Fallback("KESTRAVA_SIM_BRAKE", v, "keine Bremse");
    }
  }
  if (const char* v = std::getenv("KESTRAVA_SIM_WIRING")) {
    std::string_view text(v);
    // Gathered in locals and copied only when every item was known: "pot-reversed,x" sets neither
    // flag.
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
  // A variable set to nothing acts like an unset one, since the field's default is the empty
  // string too.
  if (const char* v = std::getenv("KESTRAVA_SIM_TRACE")) c.trace_path = v;
  if (const char* v = std::getenv("KESTRAVA_SIM_CONVERSIONS")) c.conversions_path = v;
  if (const char* v = std::getenv("KESTRAVA_SIM_PER_CLIENT")) {
    double n;
    // 0 is refused although it is the field's default, where it means the service's own limit.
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
