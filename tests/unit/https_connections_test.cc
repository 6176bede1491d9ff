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

#include "service/places.h"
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

// Connections from addresses a, b, c … by what they do, how long they have
// been at it, when they last asked and whether their client hung up: what a
// newcomer from an address does to them, with browsers' limits (a closed
// keep-alive connection is opened anew).
TEST(MakeRoomTest, WhoGivesWayToABrowsersNewConnection) {
  using service::Candidate;
  using enum service::Activity;
  const Clock::time_point now = Clock::time_point{} + 1h;
  struct Conn {
    char address;
    service::Activity phase;
    Ms age;                     // in its phase
    std::optional<Ms> asked{};  // its last complete request, that long ago
    bool hung_up = false;
  };
  struct Case {
    std::string name;
    std::size_t total, per_address;
    std::vector<Conn> held;
    char newcomer;
    std::optional<std::vector<std::size_t>> gone;  // none: refused
  };
  constexpr std::size_t kMany = 100;
  const Case cases[] = {
      {"room left: admitted, nobody goes", 2, kMany, {{'a', Idle, 1s}}, 'n', {{}}},
      {"the longest-idle keep-alive one",
       3,
       kMany,
       {{'a', Idle, 20s, 20s}, {'b', Idle, 90s, 90s}, {'c', Idle, 30s, 30s}},
       'n',
       {{1}}},
      {"idle before unfinished, even of a smaller client",
       3,
       kMany,
       {{'a', Reading, 4s}, {'a', Opening, 4s}, {'b', Idle, 11s, 11s}},
       'n',
       {{2}}},
      {"no idle one: the biggest client's, not the oldest overall",
       4,
       kMany,
       {{'a', Opening, 4s}, {'b', Reading, 1s}, {'b', Reading, 2s}, {'c', Opening, 1s}},
       'n',
       {{2}}},
      {"equal clients: the one longest in its phase",
       3,
       kMany,
       {{'a', Reading, 1s}, {'b', Opening, 3s}, {'c', Reading, 2s}},
       'n',
       {{1}}},
      {"an idle one that asked within the last seconds stays; an unfinished one goes",
       2,
       kMany,
       {{'a', Idle, 9s, 9s}, {'b', Opening, 1s}},
       'n',
       {{1}}},
      {"a keep-alive one reading its next header after a recent request stays",
       2,
       kMany,
       {{'a', Reading, 4s, 5s}, {'b', Opening, 1s}},
       'n',
       {{1}}},
      {"being answered: never", 1, kMany, {{'a', Answering, 60s, 60s}}, 'n', std::nullopt},
      {"all asked recently, within their fair share: none, the new one is closed",
       3,
       kMany,
       {{'a', Idle, 9s, 9s}, {'b', Reading, 1s, 2s}, {'c', Answering, 1s, 1s}},
       'n',
       std::nullopt},
      {"recent means within the window: at its end it may go",
       1,
       kMany,
       {{'a', Idle, 10s, 10s}},
       'n',
       {{0}}},
      // A client that hung up holds nothing, whatever its session is doing
      // (a login waiting out its delay, a handler awaiting the core).
      {"hung up while being answered: its place is free",
       1,
       kMany,
       {{'a', Answering, 60s, 60s, true}},
       'n',
       {{0}}},
      {"every hung-up one goes; the room they leave is enough",
       3,
       kMany,
       {{'a', Idle, 1s, 1s, true}, {'a', Answering, 1s, 1s}, {'b', Answering, 5s, 5s, true}},
       'n',
       {{0, 2}}},
      {"hung up at its address's limit: that one, not a keep-alive one",
       kMany,
       2,
       {{'a', Idle, 30s, 30s}, {'a', Answering, 1s, 1s, true}},
       'a',
       {{1}}},
      // Recent use protects a connection only within its address's fair
      // share (the places ÷ the active addresses, at least 2).
      {"above its share, the address holding the most loses its idlest, however recent",
       6,
       kMany,
       {{'a', Idle, 2s, 2s},
        {'a', Idle, 8s, 8s},
        {'a', Idle, 5s, 5s},
        {'a', Idle, 1s, 1s},
        {'b', Idle, 3s, 3s},
        {'b', Idle, 9s, 9s}},
       'n',
       {{1}}},
      {"above its share: an idle one before one reading its next header",
       6,
       kMany,
       {{'a', Reading, 9s, 9s},
        {'a', Idle, 1s, 1s},
        {'a', Reading, 8s, 8s},
        {'b', Idle, 3s, 3s},
        {'c', Idle, 3s, 3s},
        {'d', Idle, 3s, 3s}},
       'n',
       {{1}}},
      {"a tie of the most above the share: the idlest of both",
       6,
       kMany,
       {{'a', Idle, 3s, 3s},
        {'a', Idle, 4s, 4s},
        {'a', Idle, 1s, 1s},
        {'b', Idle, 6s, 6s},
        {'b', Idle, 2s, 2s},
        {'b', Idle, 1s, 1s}},
       'n',
       {{3}}},
      {"unused ones anywhere go before recent ones above the share",
       6,
       kMany,
       {{'a', Idle, 1s, 1s},
        {'a', Idle, 2s, 2s},
        {'a', Idle, 3s, 3s},
        {'a', Idle, 4s, 4s},
        {'b', Opening, 1s},
        {'c', Idle, 1s, 1s}},
       'n',
       {{4}}},
      {"above its share but being answered: stays",
       6,
       kMany,
       {{'a', Answering, 30s, 30s},
        {'a', Answering, 30s, 30s},
        {'a', Answering, 30s, 30s},
        {'a', Answering, 30s, 30s},
        {'b', Idle, 1s, 1s},
        {'b', Idle, 2s, 2s}},
       'n',
       std::nullopt},
      {"the share is at least 2: two recent ones of an address stay",
       4,
       kMany,
       {{'a', Idle, 1s, 1s}, {'a', Idle, 2s, 2s}, {'b', Idle, 1s, 1s}, {'c', Idle, 1s, 1s}},
       'n',
       std::nullopt},
      {"an address at its share competes only with its own: its unused one goes",
       4,
       kMany,
       {{'a', Idle, 20s, 20s}, {'a', Idle, 1s, 1s}, {'b', Idle, 30s, 30s}, {'b', Idle, 2s, 2s}},
       'a',
       {{0}}},
      {"an address at its share with its own all in use: refused, though others' are not",
       4,
       kMany,
       {{'a', Idle, 1s, 1s}, {'a', Opening, 1s}, {'b', Idle, 30s, 30s}, {'b', Opening, 40s}},
       'a',
       std::nullopt},
      // At its address's limit a browser's newcomer takes the place of its
      // own longest-idle keep-alive connection, however recently used.
      {"at its address's limit: its own longest-idle one",
       kMany,
       2,
       {{'a', Idle, 1s, 1s}, {'a', Idle, 2s, 2s}, {'b', Idle, 60s}},
       'a',
       {{1}}},
      {"at its address's limit with only unfinished ones: refused",
       kMany,
       2,
       {{'a', Opening, 3s}, {'a', Reading, 1s}},
       'a',
       std::nullopt},
  };
  const service::PlaceLimits base{.recent = 10s, .reconnects = true};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    service::PlaceLimits limits = base;
    limits.total = k.total;
    limits.per_address = k.per_address;
    std::vector<Candidate> held;
    for (const Conn& c : k.held) {
      Candidate d{c.phase, now - c.age, std::nullopt, static_cast<std::size_t>(c.address),
                  c.hung_up};
      if (c.asked) d.last_request = now - *c.asked;
      held.push_back(d);
    }
    const service::Verdict v =
        service::MakeRoom(held, static_cast<std::size_t>(k.newcomer), now, limits);
    if (!k.gone) {
      EXPECT_FALSE(v.admit);
    } else {
      EXPECT_TRUE(v.admit);
      EXPECT_EQ(v.evict, *k.gone);
    }
  }
}

}  // namespace
}  // namespace kestrava::web::https
