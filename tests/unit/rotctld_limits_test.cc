// Who gives way when the rotctld port's limits are reached (6 places, 3 per
// address here): Hamlib's clients never connect anew, so a connection that
// sent a command within the last 10 s is never closed for a newcomer;
// silent ones make room, the longest-silent first.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/places.h"

namespace kestrava::service {
namespace {

using namespace std::chrono_literals;
using Clock = PlaceClock;
using Ms = std::chrono::milliseconds;

const PlaceLimits kRotctld{.total = 6, .per_address = 3, .recent = 10s, .reconnects = false};

// A connection of `address` that came `age` ago and sent its last command
// `asked` ago (none: silent since it came); each between commands.
struct Conn {
  char address;
  Ms age;
  std::optional<Ms> asked{};
  bool hung_up = false;
};

// The held connections in the order they came, the newest last.
std::vector<Conn> Silent(const std::string& addresses) {
  std::vector<Conn> out;
  Ms age = 1s * addresses.size();
  for (char a : addresses) {
    out.push_back({a, age});
    age -= 1s;
  }
  return out;
}

Verdict Newcomer(const std::vector<Conn>& held, char from, const PlaceLimits& limits = kRotctld) {
  const Clock::time_point now = Clock::time_point{} + 1h;
  std::vector<Candidate> candidates;
  for (const Conn& c : held) {
    Candidate d{Activity::Idle, now - (c.asked ? *c.asked : c.age), std::nullopt,
                static_cast<std::size_t>(c.address), c.hung_up};
    if (c.asked) d.last_request = now - *c.asked;
    candidates.push_back(d);
  }
  return MakeRoom(candidates, static_cast<std::size_t>(from), now, limits);
}

TEST(RotctldClients, AFullPortMakesRoomWithASilentConnection) {
  struct Case {
    const char* what;
    std::vector<Conn> held;
    char newcomer;
    std::optional<std::size_t> evicted;  // index into `held`; none: refused
    bool own = false;                    // refused among its own
  } cases[] = {
      {"the longest-silent of all", Silent("aabacb"), 'd', 0},
      {"an address holding one more", Silent("aaabbc"), 'c', 0},
      {"a tie of the most: the longest-silent", Silent("baabcd"), 'e', 0},
      {"at its address's limit: its own longest-silent", Silent("aaabbc"), 'a', 0},
      {"at its fair share: its own longest-silent", Silent("aabbcc"), 'c', 4},
      {"all alike: the longest-silent", Silent("abcdef"), 'f', 0},
      {"silent since it came 40 s ago, or since its last command 30 s ago: the longer",
       {{'a', 60s, 1s}, {'a', 50s, 30s}, {'b', 40s}, {'b', 20s, 2s}, {'c', 10s, 3s}, {'c', 5s, 4s}},
       'd',
       2},
      // A tracker at 1 Hz and pollers every 0.3 s, all from one host.
      {"every connection of its host in use: refused",
       {{'a', 60s, 1s}, {'a', 50s, 300ms}, {'a', 40s, 200ms}, {'b', 30s}},
       'a',
       std::nullopt,
       true},
      {"one silent connection of its host makes room",
       {{'a', 60s, 1s}, {'a', 50s, 300ms}, {'a', 40s}, {'b', 70s}},
       'a',
       2},
      {"in use is never closed, not even above the fair share",
       {{'a', 60s, 1s},
        {'a', 50s, 2s},
        {'a', 40s, 3s},
        {'b', 30s, 1s},
        {'b', 20s, 1s},
        {'c', 10s, 1s}},
       'd',
       std::nullopt},
      {"at its fair share with its own in use: refused, though another's is silent",
       {{'a', 60s, 1s}, {'a', 50s, 2s}, {'b', 40s}, {'b', 20s, 1s}, {'c', 10s, 1s}, {'c', 5s, 1s}},
       'a',
       std::nullopt,
       true},
      {"a command 10 s ago is no longer in use",
       {{'a', 60s, 10s}, {'a', 50s, 9s}, {'a', 40s, 5s}},
       'a',
       0},
      {"in use, but its client hung up",
       {{'a', 60s, 1s, true}, {'a', 50s, 1s}, {'a', 40s, 1s}},
       'a',
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Verdict v = Newcomer(c.held, c.newcomer);
    if (!c.evicted) {
      EXPECT_FALSE(v.admit);
      EXPECT_EQ(v.own, c.own);
      continue;
    }
    EXPECT_TRUE(v.admit);
    EXPECT_EQ(v.evict, std::vector<std::size_t>{*c.evicted});
  }
}

TEST(RotctldClients, OneAddressCannotLockOutTheOthers) {
  // Three from one address, the others' places still free.
  EXPECT_TRUE(Newcomer(Silent("aaa"), 'b').admit);
  EXPECT_TRUE(Newcomer(Silent("aaa"), 'b').evict.empty());
  EXPECT_TRUE(Newcomer(Silent("aaabb"), 'c').evict.empty());
}

// The table itself: places taken and freed, and a client that hung up while
// its connection was busy (the socket's end seen when a place is needed).
TEST(Places, ALeavingOrHungUpConnectionFreesItsPlace) {
  boost::asio::io_context ioc;
  Places places({.total = 2, .per_address = 2, .recent = 10s, .reconnects = false});
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto busy = places.Admit("a", Activity::Answering, fds[0], ioc.get_executor()).place;
  auto other = places.Admit("b", Activity::Answering, -1, ioc.get_executor()).place;
  ASSERT_TRUE(busy && other);
  int given_away = 0;
  busy->give_way = [&] { ++given_away; };
  EXPECT_FALSE(places.Admit("c", Activity::Idle, -1, ioc.get_executor()).place);

  ::close(fds[1]);  // the client hangs up while its command is carried out
  Places::Admission a = places.Admit("c", Activity::Idle, -1, ioc.get_executor());
  ASSERT_TRUE(a.place);
  EXPECT_FALSE(a.made_room_from);  // a hung-up one is no connection that made room
  EXPECT_EQ(places.CountOf("a"), 0u);
  ioc.run();
  EXPECT_EQ(given_away, 1);
  EXPECT_FALSE(places.Enter(*busy, Activity::Idle));  // its session ends
  places.Leave(*busy);
  EXPECT_EQ(places.Count(), 2u);

  places.Leave(*other);
  EXPECT_TRUE(places.Admit("c", Activity::Idle, -1, ioc.get_executor()).place);
  EXPECT_EQ(places.CountOf("c"), 2u);
  ::close(fds[0]);
}

}  // namespace
}  // namespace kestrava::service
