#include "platform/parse_float.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace kestrava {
namespace {

bool IsDigit(char c, bool hex) {
  return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
}

// Checks the whole text against [sign] mantissa [exponent], where a hex
// mantissa needs its 'p' exponent; strtod alone would accept more (leading
// blanks, "inf", "nan(...)", a hex mantissa without exponent).
bool WellFormed(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i], hex)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i], hex)) ++i, ++digits;
  }
  if (digits == 0) return false;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && std::tolower(static_cast<unsigned char>(s[i])) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i], false)) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> ParseFiniteFloat(std::string_view text) {
  if (!WellFormed(text)) return std::nullopt;
  std::string s(text);  // strtod needs the terminating NUL
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;  // overflow to infinity
  return v;
}

}  // namespace kestrava
