#include "platform/jsonnum.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kestrava {

std::string JsonNumber(double v) {
  // Scientific form of to_chars gives the shortest round-trip digits as
  // "d.ddde±XX"; the decimal exponent then decides the layout.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? end - buf : 0);

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  if (e_pos == std::string_view::npos) return out + std::string(sci);  // not reached for finite v

  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  // The value is 0.<digits> * 10^n.
  const int n = exponent + 1;

  if (digits == "0") {
    out += '0';
  } else if (k <= n && n <= 21) {
    out += digits;
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, n);
    out += '.';
    out += digits.substr(n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(-n, '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return out;
}

}  // namespace kestrava
