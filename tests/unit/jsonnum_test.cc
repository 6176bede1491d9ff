#include "platform/jsonnum.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>

namespace kestrava {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

TEST(JsonNumberTest, ShortestTextInPlainOrExponentForm) {
  const NumberCase cases[] = {
      {4.096 / 32767, "0.0001250038148136845"},  // one count of the voltage scale
      {12000 * 4.096 / 32767, "1.500045777764214"},
      {3.3, "3.3"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {100.0, "100"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},  // smallest magnitude in plain form
      {-1e-6, "-0.000001"},
      {1.2345e-5, "0.000012345"},
      {9.99999999999e-7, "9.99999999999e-7"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},  // largest double below 1e21
      {1e21, "1e+21"},
      {1.5e+21, "1.5e+21"},
      {-1.5e+21, "-1.5e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    const std::string text = JsonNumber(c.value);
    EXPECT_EQ(text, c.text) << "value " << c.value;
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<uint64_t>(c.value))
        << text;
  }
}

// Any finite double: the text reads back bit for bit and has the exponent
// exactly outside [1e-6, 1e21).
TEST(JsonNumberTest, RandomValuesRoundTripInTheRightForm) {
  std::mt19937_64 rng(20260120);
  int checked = 0;
  while (checked < 200000) {
    // Every other value from the range around the plain form's limits, where
    // arbitrary bit patterns hardly ever land.
    const uint64_t bits = rng();
    const double v = checked % 2 == 0 ? std::bit_cast<double>(bits)
                                      : std::ldexp(1.0 + double(bits >> 12) / double(1ull << 52),
                                                   int(bits % 110) - 40) *
                                            (bits & 2048 ? -1 : 1);
    if (!std::isfinite(v)) continue;
    ++checked;
    const std::string text = JsonNumber(v);
    ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<uint64_t>(v))
        << text;
    const double mag = std::fabs(v);
    const bool plain = v == 0 || (mag >= 1e-6 && mag < 1e21);
    ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
    if (text.find('.') != std::string::npos && plain) {
      ASSERT_NE(text.back(), '0') << text;
    }
  }
}

}  // namespace
}  // namespace kestrava
