// Maidenhead locators and the great-circle distance and bearing between two
// places.
#pragma once

#include <string_view>

namespace kestrava::rotator {

struct LatLon {
  double lat = 0;   // degrees, north positive
  double lon = 0;   // degrees, east positive
  bool ok = false;  // false: not a locator we can place
};

// Four characters stand for the centre of their square; six or more for the
// south-west corner of the sub-square given by the first six (the rest is
// ignored). Letters count the same in either case. Anything else, and any
// used character outside its range (fields A-R, squares 0-9, sub-squares
// A-X), gives ok = false.
LatLon MaidenheadToLatLon(std::string_view locator);

struct DistanceBearing {
  double dist = 0;     // kilometres on a sphere of radius 6371 km
  double bearing = 0;  // initial bearing from point 1, degrees in [0, 360)
};

DistanceBearing DistanceAndBearing(double lat1, double lon1, double lat2, double lon2);

// Half the north-south extent of the coarser of the two locators' cells in
// kilometres: two places closer than this lie, as far as the locators can
// tell, at one place, from which no bearing exists (55.6 km when one of them
// names only a square, 2.3 km for two sub-squares).
double LocatorResolutionKm(std::string_view a, std::string_view b);

}  // namespace kestrava::rotator
