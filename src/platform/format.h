// Fixed-point text of a number the way the log shows it: "%.1f" of a
// non-finite value reads "NaN", "+Inf" or "-Inf", as operators know it from
// the earlier versions of this program.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace kestrava {

inline std::string Fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", v, decimals);
}

}  // namespace kestrava
