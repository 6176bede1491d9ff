/*
 * Checks which texts ParseFiniteFloat turns into a double and which it answers with an empty
 * optional.
 */
#include "platform/parse_float.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

TEST(ParseFiniteFloat, AcceptsDecimalAndHexNotation) {
  // Hex digits are scaled by a power of two: 0X1.8P1 is 1.5 * 2 = 3.
  struct {
    const char* text;
    double value;
  } cases[] =
      {
          {"720", 720},   {"-45", -45},  {"+1.5", 1.5},  {".5", 0.5},
          {"5.", 5},      {"1e3", 1000}, {"1E-2", 0.01}, {"0x1p-2", 0.25},
          {"0X1.8P1", 3}, {"-0", -0.0},  {"1e-400", 0},  // too small reads as 0
      };
  for (const auto& c : cases) {
    auto v = ParseFiniteFloat(c.text);
    // ASSERT ends the test here, before an empty optional is dereferenced.
    ASSERT_TRUE(v.has_value()) << c.text;
    // -0.0 equals 0.0, so the sign of "-0" goes unchecked.
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

TEST(ParseFiniteFloat, RefusesEverythingElse) {
  for (const char* text : {"",    " 5",   "5 ",       "abc",       "1e400", "-1e400", "NaN", "nan",
                           "Inf", "-Inf", "Infinity", "+infinity", "0x1.8", "0x",     "1e",  "e5",
                           ".",   "-",    "1,5",      "1_000",     "5\n",   "0x1p",   "١"}) {
    EXPECT_FALSE(ParseFiniteFloat(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace kestrava
