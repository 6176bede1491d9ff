// Lines that clients repeat at will are written once per second with a count.
#include "platform/repeat_fold.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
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
  // Each target is taken on the next reading: one conversion answers all.
  sim.Run(std::chrono::milliseconds(100));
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

// The other kinds of fold: one kind of line at most once a second (failed
// TLS handshakes), and bursts per key that end after a quiet minute or when
// the caller ends them (failed logins from an address).
struct Event {
  std::chrono::milliseconds at;  // since the start
  const char* key;               // nullptr: the line is its own key
  const char* line;              // nullptr: End(key)
};

struct RuleCase {
  const char* name;
  RepeatFold::Rule rule;
  std::vector<Event> events;
  std::vector<std::string> logged;  // everything, 3 minutes after the last event
};

RepeatFold::Rule LoginRule() {
  return {.window = 60s,
          .quiet = true,
          .count = [](const std::string& key, const std::string&, std::uint64_t more) {
            return fmt::format("{}: {} more", key, more);
          }};
}

std::vector<Event> Flood(int lines, std::chrono::milliseconds from) {
  std::vector<Event> e;
  for (int i = 0; i < lines; ++i) e.push_back({from, nullptr, "http: TLS handshake error from x"});
  return e;
}

class RepeatFoldRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RepeatFoldRules, FoldAsTheirRuleSays) {
  const RuleCase& c = GetParam();
  LogCapture log;
  SimLoop loop;
  const auto start = loop.Now();
  {
    RepeatFold fold(loop, c.rule);
    for (const Event& e : c.events) {
      loop.RunFor(start + e.at - loop.Now());
      if (!e.line) {
        fold.End(e.key);
      } else if (e.key) {
        fold.Line(e.key, e.line);
      } else {
        fold.Line(e.line);
      }
    }
    loop.RunFor(3min);
  }
  EXPECT_EQ(log.Lines(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatFoldRules,
    ::testing::Values(
        // A thousand lines of one kind within a second: the first, then
        // their count; a line after the count's second goes through again.
        RuleCase{
            "KindFlood",
            RepeatFold::OncePerSecond("http: TLS handshake error"),
            [] {
              auto e = Flood(1000, 0ms);
              e.push_back({2500ms, nullptr, "http: TLS handshake error from y"});
              return e;
            }(),
            {"http: TLS handshake error from x", "http: TLS handshake error: 999 more suppressed",
             "http: TLS handshake error from y"}},
        // Lines of one kind that differ still count as one kind; a steady
        // flood writes one line a second, the counts.
        RuleCase{"KindSteadyFlood",
                 RepeatFold::OncePerSecond("k"),
                 {{0ms, nullptr, "k: a"},
                  {500ms, nullptr, "k: b"},
                  {1000ms, nullptr, "k: c"},
                  {1500ms, nullptr, "k: d"},
                  {2000ms, nullptr, "k: e"}},
                 {"k: a", "k: 1 more suppressed", "k: 2 more suppressed", "k: 1 more suppressed"}},
        // Per key, until a minute without a repeat: each failure restarts
        // the minute; other keys are bursts of their own.
        RuleCase{"QuietMinutePerKey",
                 LoginRule(),
                 {{0ms, "a", "a failed"},
                  {1000ms, "b", "b failed"},
                  {50s, "a", "a failed"},
                  {100s, "a", "a failed"},
                  {161s, "a", "a failed"}},
                 {"a failed", "b failed", "a: 2 more", "a failed"}},
        // A success ends the burst at once, with its count; a lone failure
        // has none.
        RuleCase{"EndedByTheCaller",
                 LoginRule(),
                 {{0ms, "a", "a failed"},
                  {1000ms, "a", "a failed"},
                  {2000ms, "a", nullptr},
                  {3000ms, "b", "b failed"},
                  {4000ms, "b", nullptr},
                  {5000ms, "a", "a failed"}},
                 {"a failed", "a: 1 more", "b failed", "a failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

// From threads other than the loop's (the web's I/O threads), with the
// fold's own loop: every line is written or counted, whatever the timing.
TEST(RepeatFold, TakesLinesFromManyThreads) {
  LogCapture log;
  {
    RepeatFold fold(RepeatFold::Repeats());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&fold, t] {
        for (int i = 0; i < 100; ++i) fold.Line(fmt::format("thread {}", t));
      });
    }
    for (auto& th : threads) th.join();
  }  // the counts still open are written here
  int seen[4] = {};
  const std::regex line(R"(thread (\d)( \((\d+)× wiederholt\))?)");
  for (const std::string& l : log.Lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    seen[std::stoi(m[1])] += m[3].matched ? std::stoi(m[3]) : 1;
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(seen[t], 100) << t;
}

}  // namespace
}  // namespace kestrava
