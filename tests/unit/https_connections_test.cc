// Which connection gives way to a new one when all are taken, and when the
// HTTPS transport gives memory back after a burst of connections: the
// bookkeeping driven the way the connection limits and the loop's timer
// drive it, on a clock of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "web/https_connections.h"

namespace kestrava::web::https {
namespace {

using namespace std::chrono_literals;
using Clock = BurstEnd::Clock;
using Ms = std::chrono::milliseconds;

constexpr Ms kQuiet = 3s;
constexpr std::size_t kWorth = 8;

// At `at`, the count goes to `count`, one connection at a time.
struct Step {
  Ms at;
  std::size_t count;
};

// Runs the steps, and the checks as a timer would at the time they are due
// (before a step at the same time); returns when the bursts were over.
std::vector<Ms> Releases(const std::vector<Step>& steps, Ms until) {
  BurstEnd burst(kQuiet, kWorth);
  const Clock::time_point start{};
  std::optional<Clock::time_point> due;
  std::vector<Ms> over;
  std::size_t count = 0;
  auto run_checks = [&](Ms upto) {
    while (due && *due <= start + upto) {
      const Clock::time_point now = *due;
      const BurstEnd::Verdict v = burst.Check(count, now);
      if (v.over) over.push_back(std::chrono::duration_cast<Ms>(now - start));
      if (v.again) {
        EXPECT_GT(*v.again, now) << "a check may not ask for itself at once";
      }
      due = v.again;
    }
  };
  for (const Step& s : steps) {
    run_checks(s.at);
    while (count < s.count) burst.Rose(++count);
    while (count > s.count) {
      if (auto at = burst.Fell(--count, start + s.at)) {
        EXPECT_FALSE(due) << "a second check scheduled while one was pending";
        due = at;
      }
    }
  }
  run_checks(until);
  return over;
}

// Connections that end as fast as new ones come, the count swinging between
// `low` and `high` every `period` from `from` to `to`, then all closed.
std::vector<Step> Swinging(Ms from, Ms to, std::size_t low, std::size_t high, Ms period) {
  std::vector<Step> steps;
  for (Ms t = from; t < to; t += period) {
    steps.push_back({t, low});
    steps.push_back({t + period / 2, high});
  }
  steps.push_back({to, 0});
  return steps;
}

std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BurstEndTest, GivesBackOnceTheCountHasStayedLow) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Ms until;
    std::vector<Ms> over;
  };
  const Case cases[] = {
      {"a burst that ends", {{0ms, 32}, {1s, 0}}, 10s, {4s}},
      {"full handshakes: the count swings between the peak and its half, never given back "
       "while it does",
       Swinging(0ms, 10s, 16, 32, 20ms),
       20s,
       {13s}},
      {"the count falls to half of the peak and stays there", {{0ms, 400}, {1s, 200}}, 10s, {4s}},
      {"what is left after giving back is where the next burst starts from",
       {{0ms, 400}, {1s, 200}, {10s, 0}},
       20s,
       {4s, 13s}},
      {"a new burst within the quiet starts it anew",
       {{0ms, 32}, {1s, 0}, {2s, 40}, {3500ms, 0}},
       20s,
       {6500ms}},
      {"busy again when the check is due: nothing until the count falls once more",
       {{0ms, 32}, {1s, 0}, {2s, 32}, {30s, 0}},
       40s,
       {33s}},
      {"a count that rises and falls within the quiet, staying below half of the peak",
       Join({{0ms, 100}, {1s, 0}}, Swinging(1500ms, 3500ms, 0, 50, 100ms)),
       10s,
       {4s}},
      {"a few connections are not worth it", Swinging(0ms, 5s, 0, kWorth - 1, 100ms), 20s, {}},
      {"never before the quiet is over", {{0ms, 32}, {1s, 0}}, 3999ms, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Releases(c.steps, c.until), c.over);
  }
}

// Connections by what they do, how long they have been at it and how many
// their client holds: which one gives way to a new connection.
TEST(ChooseToEvictTest, IdleFirstThenTheBiggestClientsOldestUnfinished) {
  const Clock::time_point now = Clock::time_point{} + 1h;
  constexpr auto kRecent = 10s;
  // A connection `age` into its phase; `asked`: its last complete request
  // that long ago.
  auto c = [&](Phase phase, Ms age, std::size_t holds, std::optional<Ms> asked = std::nullopt) {
    Candidate k{phase, now - age, std::nullopt, holds};
    if (asked) k.last_request = now - *asked;
    return k;
  };
  using enum Phase;
  struct Case {
    std::string name;
    std::vector<Candidate> conns;
    std::optional<std::size_t> gone;
  };
  const Case cases[] = {
      {"the longest-idle keep-alive one",
       {c(Idle, 20s, 1, 20s), c(Idle, 90s, 1, 90s), c(Idle, 30s, 1, 30s)},
       1},
      {"idle before unfinished, even of a smaller client",
       {c(Header, 4s, 12), c(Handshake, 4s, 12), c(Idle, 11s, 1, 11s)},
       2},
      {"no idle one: the biggest client's, not the oldest overall",
       {c(Handshake, 4s, 3), c(Header, 1s, 12), c(Body, 2s, 12), c(Handshake, 1s, 1)},
       2},
      {"equal clients: the one longest in its phase",
       {c(Header, 1s, 5), c(Handshake, 3s, 5), c(Body, 2s, 5)},
       1},
      {"handshake, header and body alike",
       {c(Body, 9s, 12), c(Header, 1s, 12), c(Handshake, 2s, 12)},
       0},
      {"an idle one that asked within the last seconds stays; an unfinished one goes",
       {c(Idle, 9s, 1, 9s), c(Handshake, 1s, 1)},
       1},
      {"a keep-alive one reading its next header after a recent request stays",
       {c(Header, 4s, 12, 5s), c(Handshake, 1s, 1)},
       1},
      {"being answered: never", {c(Handling, 60s, 12, 60s)}, std::nullopt},
      {"all asked recently: none, the new one is closed",
       {c(Idle, 9s, 1, 9s), c(Header, 1s, 12, 2s), c(Handling, 1s, 12, 1s)},
       std::nullopt},
      {"recent means within the window: at its end it may go", {c(Idle, 10s, 1, 10s)}, 0},
      {"nothing at all", {}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(ChooseToEvict(k.conns, now, kRecent), k.gone);
  }
}

}  // namespace
}  // namespace kestrava::web::https
