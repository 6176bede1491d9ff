/*
 * Checks how locators turn into degrees, and how two places in degrees give a distance in
 * kilometres and a bearing. Several distance tests take their places from MaidenheadToLatLon, so
 * an error in the conversion can show up there too.
 */
#include "rotator/locator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kestrava::rotator {
namespace {

struct PlaceCase {
  const char* locator;
  double lat, lon;
};

TEST(MaidenheadToLatLon, PlacesTheSouthWestCornerOfTheSubSquare) {
  // JO31hk, traced for longitude: J is 9 fields of 20°, less 180 gives 0; the digit 3 adds 3 × 2°;
  // h adds 7 twelfths. For latitude: O is 14 × 10° less 90, so 50; the digit 1 adds 1°; k adds 10
  // twenty-fourths.
  const PlaceCase cases[] = {
      {"JJ00AA", 0, 0},
      {"AA00AA", -90, -180},
      {"JJ00MA", 0, 1},
      {"RR99XX", 90 - 1.0 / 24, 180 - 1.0 / 12},
      {"JJ00AA12", 0, 0},  // only the first six count
      {"JO31hk", 51 + 10.0 / 24, 6 + 7.0 / 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locator);
    LatLon p = MaidenheadToLatLon(c.locator);
    ASSERT_TRUE(p.ok);
    EXPECT_DOUBLE_EQ(p.lat, c.lat);
    EXPECT_DOUBLE_EQ(p.lon, c.lon);
  }
}

TEST(MaidenheadToLatLon, LettersCountTheSameInEitherCase) {
  const std::pair<const char*, const char*> pairs[] = {
      {"jj00aa", "JJ00AA"}, {"jo31HK", "JO31hk"}, {"rr99xx", "RR99XX"}, {"io91", "IO91"}};
  for (auto [lower, upper] : pairs) {
    LatLon a = MaidenheadToLatLon(lower), b = MaidenheadToLatLon(upper);
    ASSERT_TRUE(a.ok && b.ok) << lower;
    EXPECT_EQ(a.lat, b.lat) << lower;
    EXPECT_EQ(a.lon, b.lon) << lower;
  }
}

TEST(MaidenheadToLatLon, FourCharactersStandForTheCentreOfTheSquare) {
  LatLon p = MaidenheadToLatLon("JO31");
  ASSERT_TRUE(p.ok);
  // The square's corner is 6° east, 51° north; it is 2° wide and 1° high, so half of each is
  // added.
  EXPECT_DOUBLE_EQ(p.lon, 6 + 1);
  EXPECT_DOUBLE_EQ(p.lat, 51 + 0.5);
}

TEST(MaidenheadToLatLon, RejectsWhatIsNoLocator) {
  // The first pair of letters ends at R and the last at X, so S and Y are the first ones outside,
  // tried in both positions. Lengths 0, 1, 3 and 5 fail as well.
  for (const char* bad : {"", "J", "JJ0", "JJ00A", "SJ00AA", "JS00AA", "J000AA", "JJA0AA", "JJ0AAA",
                          "JJ00YA", "JJ00AY", "JJ00A1", "0J00AA", " JJ00AA", "JJ00 A", "ÄJ00AA"}) {
    EXPECT_FALSE(MaidenheadToLatLon(bad).ok) << '"' << bad << '"';
  }
}

TEST(DistanceAndBearing, AlongTheAxesFromTheOrigin) {
  // Kilometres per degree of arc on a sphere of radius 6371 km, about 111.195. One step of the
  // first letter is 20° along the equator, hence 2223.9 km.
  const double deg = 6371 * std::numbers::pi / 180;
  struct {
    const char* to;
    double bearing, dist;
  } cases[] = {
      {"KJ00AA", 90, 20 * deg},
      {"JK00AA", 0, 10 * deg},
      {"IJ00AA", 270, 20 * deg},
      {"JI00AA", 180, 10 * deg},
  };
  LatLon from = MaidenheadToLatLon("JJ00AA");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    LatLon to = MaidenheadToLatLon(c.to);
    DistanceBearing r = DistanceAndBearing(from.lat, from.lon, to.lat, to.lon);
    EXPECT_NEAR(r.bearing, c.bearing, 1e-9);
    EXPECT_NEAR(r.dist, c.dist, 1e-6);
  }
  // The figures the page shows for the first case.
  LatLon to = MaidenheadToLatLon("KJ00AA");
  DistanceBearing r = DistanceAndBearing(from.lat, from.lon, to.lat, to.lon);
  EXPECT_EQ(fmt::format("{:.1f} {:.1f}", r.bearing, r.dist), "90.0 2223.9");
}

TEST(DistanceAndBearing, IdenticalPlacesGiveZeroNotNaN) {
  // Places whose cosine rounds above 1 would give NaN without the clamp.
  for (const char* loc : {"JJ00AA", "JO31HK", "RR99XX", "FN20XR", "PM95VQ"}) {
    LatLon p = MaidenheadToLatLon(loc);
    // A NaN distance would fail the check below too, since >= and < are both false for it.
    DistanceBearing r = DistanceAndBearing(p.lat, p.lon, p.lat, p.lon);
    // Rounding leaves at most a few centimetres where it does not hit 1.
    EXPECT_TRUE(r.dist >= 0 && r.dist < 1e-3) << loc << ": " << r.dist;
    EXPECT_EQ(r.bearing, 0) << loc;
  }
}

TEST(DistanceAndBearing, BearingStaysBelow360) {
  // Just west of north: the remainder keeps it in [0, 360).
  DistanceBearing r = DistanceAndBearing(0, 0, 10, -1e-9);
  EXPECT_GE(r.bearing, 0);
  EXPECT_LT(r.bearing, 360);
  // Rules out 0, which would satisfy both bounds above.
  EXPECT_GT(r.bearing, 359.9);
}

}  // namespace
}  // namespace kestrava::rotator
