// The page draws the end limits and refuses targets beyond them on its own;
// its copy must say what the service enforces.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/wiring.h"

namespace kestrava {
namespace {

TEST(WiringTest, PageKeepsTheServiceEndLimits) {
  std::ifstream in(std::string(KESTRAVA_SOURCE_DIR) + "/web/static/dial.js");
  ASSERT_TRUE(in) << "web/static/dial.js not found";
  std::stringstream text;
  text << in.rdbuf();
  const std::string dial = text.str();

  struct Case {
    const char* name;
    double want;
  };
  for (const Case& c :
       {Case{"MIN_ANGLE", wiring::kLeftLimit}, Case{"MAX_ANGLE", wiring::kRightLimit}}) {
    std::smatch m;
    const std::regex decl(std::string("export const ") + c.name + R"( = (-?[0-9.]+);)");
    ASSERT_TRUE(std::regex_search(dial, m, decl)) << c.name << " not declared in dial.js";
    EXPECT_EQ(std::stod(m[1]), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrava
