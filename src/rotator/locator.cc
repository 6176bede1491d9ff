#include "rotator/locator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestrava::rotator {
namespace {

// Step count of a letter from 'A', in either case; -1 when it is no letter.
int LetterSteps(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return -1;
}

int DigitSteps(char c) {
  return (c >= '0' && c <= '9') ? c - '0' : -1;
}

}  // namespace

LatLon MaidenheadToLatLon(std::string_view loc) {
  if (loc.size() < 4 || loc.size() == 5) return {};
  int c0 = LetterSteps(loc[0]), c1 = LetterSteps(loc[1]);
  int c2 = DigitSteps(loc[2]), c3 = DigitSteps(loc[3]);
  if (c0 < 0 || c0 > 17 || c1 < 0 || c1 > 17 || c2 < 0 || c3 < 0) return {};

  LatLon p;
  p.lon = c0 * 20.0 - 180;
  p.lon = p.lon + c2 * 2.0;
  p.lat = c1 * 10.0 - 90;
  p.lat = p.lat + c3;

  if (loc.size() == 4) {
    // A square alone stands for its centre.
    p.lon += 1;
    p.lat += 0.5;
  } else {
    int c4 = LetterSteps(loc[4]), c5 = LetterSteps(loc[5]);
    if (c4 < 0 || c4 > 23 || c5 < 0 || c5 > 23) return {};
    p.lon = p.lon + c4 / 12.0;
    p.lat = p.lat + c5 / 24.0;
  }
  p.ok = true;
  return p;
}

DistanceBearing DistanceAndBearing(double lat1, double lon1, double lat2, double lon2) {
  constexpr double pi = std::numbers::pi;
  const double phi1 = lat1 * pi / 180;
  const double phi2 = lat2 * pi / 180;
  const double dlambda = (lon2 - lon1) * pi / 180;

  const double y = std::sin(dlambda) * std::cos(phi2);
  const double x =
      std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
  const double theta = std::atan2(y, x);

  DistanceBearing r;
  r.bearing = std::fmod(theta * 180 / pi + 360, 360);
  // Rounding can push the cosine of a zero arc just above 1, which would make
  // the distance not a number; the clamp keeps it at 0.
  double c = std::sin(phi1) * std::sin(phi2) + std::cos(phi1) * std::cos(phi2) * std::cos(dlambda);
  c = std::clamp(c, -1.0, 1.0);
  r.dist = 6371 * (pi / 2 - std::asin(c));
  return r;
}

double LocatorResolutionKm(std::string_view a, std::string_view b) {
  constexpr double kKmPerDegree = 6371 * std::numbers::pi / 180;
  const double cell_deg = (a.size() == 4 || b.size() == 4) ? 1.0 : 1.0 / 24;
  return cell_deg * kKmPerDegree / 2;
}

}  // namespace kestrava::rotator
