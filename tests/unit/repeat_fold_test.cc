// Lines that clients repeat at will are written once per second with a count.
#include "platform/repeat_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/sim_core.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

struct Said {
  std::chrono::milliseconds at;  // since the start
  const char* line;
};

struct FoldCase {
  const char* name;
  std::vector<Said> said;
  std::vector<std::string> logged;  // everything, 3 s after the last line
};

class RepeatFoldTable : public ::testing::TestWithParam<FoldCase> {};

TEST_P(RepeatFoldTable, WritesTheFirstOfABurstAndCountsTheRest) {
  const FoldCase& c = GetParam();
  LogCapture log;
  SimLoop loop;
  const auto start = loop.Now();
  {
    RepeatFold fold(loop);
    for (const Said& s : c.said) {
      loop.RunFor(start + s.at - loop.Now());
      fold.Line(s.line);
    }
    loop.RunFor(3s);
  }
  EXPECT_EQ(log.Lines(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatFoldTable,
    ::testing::Values(
        FoldCase{"Single", {{0ms, "a"}}, {"a"}},
        FoldCase{"BurstWithinASecond",
                 {{0ms, "a"}, {100ms, "a"}, {999ms, "a"}},
                 {"a", "a (2× wiederholt)"}},
        // The second counts from the first line of the burst: a steady
        // flood writes the line and its count once a second.
        FoldCase{"SteadyFlood",
                 {{0ms, "a"}, {500ms, "a"}, {1000ms, "a"}, {1500ms, "a"}, {2000ms, "a"}},
                 {"a", "a (1× wiederholt)", "a", "a (1× wiederholt)", "a"}},
        // Different lines are bursts of their own and keep their order;
        // each count comes when its own second is over.
        FoldCase{"Interleaved",
                 {{0ms, "a"}, {10ms, "b"}, {20ms, "a"}, {30ms, "b"}, {40ms, "c"}, {1005ms, "b"}},
                 {"a", "b", "c", "a (1× wiederholt)", "b (2× wiederholt)"}},
        FoldCase{"AfterAQuietSecond", {{0ms, "a"}, {1200ms, "a"}}, {"a", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RepeatFold, CountsStillOpenAreWrittenWhenItEnds) {
  LogCapture log;
  SimLoop loop;
  {
    RepeatFold fold(loop);
    fold.Line("🛑 STOP");
    fold.Line("🛑 STOP");
  }
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"🛑 STOP", "🛑 STOP (1× wiederholt)"}));
}

// A client that sends the same command thousands of times (a script in a
// loop, a tracker's park command) costs the log a few lines, and the motion
// is what one command gives.
TEST(RepeatFold, ACoreFloodedWithOneCommandLogsItOnce) {
  testing::SimCore sim({.angle = 20});
  int taken = 0;
  for (int i = 0; i < 10000; ++i) {
    sim.core().SetAbsoluteTarget(60, [&](rotator::Outcome o) { taken += !o; });
  }
  sim.loop().RunReady();
  EXPECT_EQ(taken, 10000);
  ASSERT_TRUE(sim.Settle());
  EXPECT_EQ(sim.Count("🎯 Neuer Zielwinkel: 60.0°"), 1);
  EXPECT_EQ(sim.Count("🎯 Neuer Zielwinkel: 60.0° (9999× wiederholt)"), 1);
  EXPECT_EQ(sim.Count("🚀 Starte Bewegung zum Zielwinkel ..."), 1);
  EXPECT_LT(sim.Lines().size(), 60u);
}

// Power requests with a wrong action are refused, and a loop of them costs
// the log one line and its count.
TEST(RepeatFold, RefusedPowerRequestsLogOnce) {
  testing::SimCore sim({.angle = 20});
  int refused = 0;
  for (int i = 0; i < 500; ++i) {
    sim.core().Power(rotator::PowerAction::Unknown, [&](rotator::Outcome o) { refused += !!o; });
  }
  sim.loop().RunReady();
  EXPECT_EQ(refused, 500);
  sim.Run(RepeatFold::kWindow);
  EXPECT_EQ(sim.Count("⚠️  Shutdown über Weboberfläche angefordert!"), 1);
  EXPECT_EQ(sim.Count("⚠️  Shutdown über Weboberfläche angefordert! (499× wiederholt)"), 1);
}

}  // namespace
}  // namespace kestrava
