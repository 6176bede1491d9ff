#include "sim/trace.h"

#include <cmath>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/log.h"

namespace kestrava::sim {
namespace {

// Appends `v` with `decimals` places (at most 3) to `out`, rounded as
// printf's %.Nf rounds the exact binary value, without printf: the
// fatal-signal path writes trace lines too.
char* AppendFixed(char* out, double v, int decimals) {
  double scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const double a = std::fabs(v);
  double scaled = a * scale;
  if (!(scaled < 9e15)) scaled = 0;  // never on a mast within its stops
  // The product's rounding error decides a tie that the rounding made.
  const double err = std::fma(a, scale, -scaled);
  const double floor = std::floor(scaled);
  const double frac = scaled - floor;
  auto n = static_cast<unsigned long long>(floor);
  if (frac > 0.5 || (frac == 0.5 && (err > 0 || (err == 0 && n % 2 == 1)))) ++n;
  if (std::signbit(v) && v != 0) *out++ = '-';
  const auto unit = static_cast<unsigned long long>(scale);
  unsigned long long whole = n / unit;
  char digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  while (k > 0) *out++ = digits[--k];
  if (decimals > 0) {
    *out++ = '.';
    for (unsigned long long d = unit / 10; d > 0; d /= 10) {
      *out++ = static_cast<char>('0' + n % unit / d % 10);
    }
  }
  return out;
}

}  // namespace

TraceFile::TraceFile(const std::string& path) {
  if (Error err = OpenForAppend(path, fd_)) {
    log::Printf("sim: Trace-Datei nicht geöffnet: {}", err);
  }
}

void TraceFile::Append(const char* line, std::size_t n) const {
  // A trace line that cannot be written is lost; the rig goes on.
  [[maybe_unused]] long r = AppendOnce(fd_, line, n);
}

void TraceFile::PinChange(double ms, std::uint8_t pin, bool high, double angle) const {
  if (!open()) return;
  char line[96];
  char* p = AppendFixed(line, ms, 3);
  *p++ = ' ';
  if (pin >= 10) *p++ = static_cast<char>('0' + pin / 10);
  *p++ = static_cast<char>('0' + pin % 10);
  *p++ = ' ';
  *p++ = high ? '1' : '0';
  *p++ = ' ';
  p = AppendFixed(p, angle, 2);
  *p++ = '\n';
  Append(line, static_cast<std::size_t>(p - line));
}

void TraceFile::Conversion(double ms, double angle) const {
  if (!open()) return;
  char line[64];
  char* p = AppendFixed(line, ms, 3);
  *p++ = ' ';
  p = AppendFixed(p, angle, 2);
  *p++ = '\n';
  Append(line, static_cast<std::size_t>(p - line));
}

}  // namespace kestrava::sim
