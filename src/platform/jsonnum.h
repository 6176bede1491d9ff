// Number text in the JSON form the browser page and the calibration file use:
// the same text a JavaScript engine gives for the value.
#pragma once

#include <string>

namespace kestrava {

// Shortest text that reads back as the same double: plain for 0 and
// 1e-6 <= |v| < 1e21 (no exponent, no trailing zeros, no point for whole
// values, "-0" for negative zero), otherwise the exponent form with an
// explicit sign ("1e-7", "1.5e+21"). Precondition: v is finite.
std::string JsonNumber(double v);

}  // namespace kestrava
