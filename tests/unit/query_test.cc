// Query values as handlers read them.
#include <gtest/gtest.h>

#include "web/http.h"

namespace kestrava::web {
namespace {

TEST(QueryValueTest, Table) {
  struct Case {
    std::string query;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"angle=90", "angle", "90"},
      {"", "angle", ""},
      {"dir=stop", "angle", ""},  // missing key
      {"angle", "angle", ""},     // key without '='
      {"angle=", "angle", ""},
      {"angle=1&angle=2", "angle", "1"},  // first value counts
      {"angle=&angle=2", "angle", ""},    // ... even when empty
      {"x=1&&angle=5&", "angle", "5"},    // empty pairs are ignored
      {"angle=%2D45", "angle", "-45"},    // percent-decoding
      {"from=JO62qm&to=FN31pr", "to", "FN31pr"},
      {"name=a+b%20c", "name", "a b c"},  // '+' is a space
      {"name=a%2Bb", "name", "a+b"},      // an encoded '+' is not
      {"an%67le=7", "angle", "7"},        // keys are decoded too
      {"a+b=1", "a b", "1"},
      {"v=%c3%bc", "v", "\xc3\xbc"},
      {"v=1=2", "v", "1=2"},        // only the first '=' splits
      {"dir=STOP", "dir", "STOP"},  // no case folding
      // A pair with a malformed escape does not exist; the others count.
      {"angle=%zz&angle=5", "angle", "5"},
      {"angle=%4&x=1", "angle", ""},
      {"angle=5%", "angle", ""},
      {"bad%g1=1&angle=3", "angle", "3"},
      {"angle=%zz&dir=stop", "dir", "stop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryValue(c.query, c.key), c.want) << "?" << c.query << " key " << c.key;
  }
}

TEST(QueryValueTest, ReadsTheRequestsQuery) {
  Request r{"GET", "/settarget?angle=12.5", "/settarget", "angle=12.5", ""};
  EXPECT_EQ(QueryValue(r, "angle"), "12.5");
}

TEST(PercentDecodeTest, PlusOnlyInQueries) {
  std::string out;
  ASSERT_TRUE(PercentDecode("/a+b%20c", false, out));
  EXPECT_EQ(out, "/a+b c");
  ASSERT_TRUE(PercentDecode("a+b", true, out));
  EXPECT_EQ(out, "a b");
  ASSERT_TRUE(PercentDecode("%00", false, out));
  EXPECT_EQ(out, std::string(1, '\0'));
  EXPECT_FALSE(PercentDecode("%", false, out));
  EXPECT_FALSE(PercentDecode("%a", false, out));
  EXPECT_FALSE(PercentDecode("%ag", false, out));
}

}  // namespace
}  // namespace kestrava::web
