// The pass's shape: a circular orbit through the Earth's centre fitted to
// two positions, followed on to tell what azimuth the pass still sweeps.
#include <algorithm>
#include <cmath>

#include "rotator/tracking_rules.h"

namespace kestrava::rotator::tracking {
namespace {

using rules::Sign;

// The Earth, as the orbits see it: km and km³/s².
constexpr double kEarthRadius = 6371;
constexpr double kMu = 398600.4418;
constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180;

struct V3 {
  double x, y, z;
};
V3 operator+(V3 a, V3 b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 operator-(V3 a, V3 b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 operator*(V3 a, double k) {
  return {a.x * k, a.y * k, a.z * k};
}
double Dot(V3 a, V3 b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
V3 Cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Norm(V3 a) {
  return std::sqrt(Dot(a, a));
}

constexpr V3 kStation{0, 0, kEarthRadius};

// The direction of a position: east, north, up.
V3 Direction(double az, double el) {
  const double a = az * kRad, e = el * kRad;
  return {std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), std::sin(e)};
}

// Where along direction `u` from the station a satellite `h` km high is.
V3 AtHeight(V3 u, double h) {
  const double ou = Dot(kStation, u);
  const double r = kEarthRadius + h;
  const double range = -ou + std::sqrt(ou * ou - kEarthRadius * kEarthRadius + r * r);
  return kStation + u * range;
}

double Between(V3 a, V3 b) {
  return std::acos(std::clamp(Dot(a, b) / (Norm(a) * Norm(b)), -1.0, 1.0));
}

double Azimuth(V3 d) {
  return std::atan2(d.x, d.y) / kRad;
}

}  // namespace

std::optional<Orbit> Orbit::Fit(double az0, double el0, double az1, double el1, double seconds) {
  if (!(seconds > 0)) return std::nullopt;
  const V3 u0 = Direction(az0, el0), u1 = Direction(az1, el1);
  // The height at which the angle the two positions span about the Earth's
  // centre is what a circular orbit of that height covers in the time
  // between them: the lower, the larger the first and the faster the
  // second.
  auto excess = [&](double h) {
    return Between(AtHeight(u0, h), AtHeight(u1, h)) -
           std::sqrt(kMu / std::pow(kEarthRadius + h, 3)) * seconds;
  };
  double lo = 120, hi = 40000;
  const double at_lo = excess(lo);
  if (Sign(at_lo) == Sign(excess(hi))) return std::nullopt;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (Sign(excess(mid)) == Sign(at_lo) ? lo : hi) = mid;
  }
  const double h = (lo + hi) / 2;
  const V3 s0 = AtHeight(u0, h), s1 = AtHeight(u1, h);
  const V3 n = Cross(s0, s1);
  const double nn = Norm(n);
  if (!(nn > 0)) return std::nullopt;
  Orbit o;
  o.s_ = {s1.x, s1.y, s1.z};
  const V3 unit = n * (1 / nn);
  o.n_ = {unit.x, unit.y, unit.z};
  o.omega_ = std::sqrt(kMu / std::pow(kEarthRadius + h, 3));
  return o;
}

Orbit::Walked Orbit::Walk(double angle, double step, double min_el,
                          std::vector<double>* path) const {
  const V3 s{s_.x, s_.y, s_.z}, n{n_.x, n_.y, n_.z};
  const V3 w = Cross(n, s);
  double prev = Azimuth(s - kStation);
  double prev_up = (s - kStation).z / Norm(s - kStation);
  Walked walked;
  double top = prev_up;
  const double low = std::sin(min_el * kRad);
  for (double th = step; th <= angle + step / 2; th += step) {
    const V3 p = s * std::cos(th) + w * std::sin(th);
    const V3 d = p - kStation;
    const double up = d.z / Norm(d);
    if (up < 0 || (up < low && up < prev_up)) break;  // set, or low on its way down
    prev_up = up;
    top = std::max(top, up);
    const double az = Azimuth(d);
    walked.sweep += std::remainder(az - prev, 360);
    prev = az;
    if (path) path->push_back(walked.sweep);
  }
  walked.top = std::asin(std::clamp(top, -1.0, 1.0)) / kRad;
  return walked;
}

double Orbit::RemainingSweep(double min_el) const {
  return Walk(kPi, 0.05 * kRad, min_el).sweep;
}

double Orbit::Culmination() const {
  return Walk(kPi, 0.05 * kRad, 0).top;
}

double Orbit::SweepWithin(double seconds) const {
  const double angle = omega_ * seconds;
  return Walk(angle, angle / 40, 0).sweep;
}

std::vector<double> Orbit::Path(double seconds, double step) const {
  std::vector<double> path;
  Walk(omega_ * seconds, omega_ * step, 0, &path);
  return path;
}

}  // namespace kestrava::rotator::tracking
