#pragma once

#include <optional>
#include <string_view>

namespace kestrava {

// A finite 64-bit float from decimal ("-45", "1.5e3", ".5") or hexadecimal
// floating-point text with a binary exponent ("0x1p-2"), with an optional
// sign. Empty text, blanks, any other character, the words NaN and Inf, and
// a magnitude beyond the 64-bit range give nullopt. A value too small for the
// range reads as 0.
std::optional<double> ParseFiniteFloat(std::string_view text);

}  // namespace kestrava
