// Who gives way when the rotctld port's limits are reached: the per-address
// limit, the total, and the longest-idle connection of the address holding
// the most.
#include "rotctld/clients.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrava::rotctld {
namespace {

using namespace std::chrono_literals;
using Clock = Clients::Clock;

struct Fixture {
  Clients clients{6, 3};
  Clock::time_point now = Clock::time_point() + 1000s;
  std::vector<Clients::Id> ids;

  // A connection from `client`, a second after the one before.
  Clients::Admission Connect(const std::string& client) {
    now += 1s;
    Clients::Admission a = clients.Admit(client, now);
    if (a.id) ids.push_back(*a.id);
    return a;
  }
};

TEST(RotctldClients, OneAddressCannotLockOutTheOthers) {
  Fixture f;
  // Three from one address; the fourth takes the place of its own idlest.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.Connect("10.0.0.1").evict);
  f.clients.Heard(f.ids[0], f.now);  // the first one talks: the second is idlest now
  Clients::Admission a = f.Connect("10.0.0.1");
  ASSERT_TRUE(a.id);
  EXPECT_EQ(a.evict, f.ids[1]);
  EXPECT_EQ(f.clients.CountOf("10.0.0.1"), 3u);
  // Others still get in, up to the total.
  for (int i = 0; i < 3; ++i) {
    a = f.Connect("10.0.0." + std::to_string(2 + i));
    ASSERT_TRUE(a.id);
    EXPECT_FALSE(a.evict);
  }
  EXPECT_EQ(f.clients.Count(), 6u);
}

TEST(RotctldClients, AFullPortMakesRoomForAnAddressHoldingFewer) {
  struct Case {
    const char* what;
    std::vector<std::string> held;  // in the order they connected
    std::string newcomer;
    std::optional<int> evicted;  // index into `held`; none: refused
  } cases[] = {
      {"the idlest of the address holding most", {"a", "a", "b", "a", "c", "b"}, "d", 0},
      {"an address holding one more", {"a", "a", "a", "b", "b", "c"}, "c", 0},
      {"a tie of the most: the idlest of both", {"b", "a", "a", "b", "c", "d"}, "e", 0},
      {"the address holding the most: refused", {"a", "a", "a", "b", "b", "c"}, "a", std::nullopt},
      {"as many as the most: refused", {"a", "a", "b", "b", "c", "c"}, "c", std::nullopt},
      {"all alike: refused", {"a", "b", "c", "d", "e", "f"}, "f", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    for (const std::string& who : c.held) ASSERT_TRUE(f.Connect(who).id);
    const Clients::Admission a = f.Connect(c.newcomer);
    if (!c.evicted) {
      EXPECT_FALSE(a.id);
      EXPECT_EQ(f.clients.Count(), 6u);
      continue;
    }
    ASSERT_TRUE(a.id);
    ASSERT_TRUE(a.evict);
    EXPECT_EQ(*a.evict, f.ids[*c.evicted]);
    EXPECT_EQ(f.clients.Count(), 6u);
    // The evicted one is off the books already; its end changes nothing.
    f.clients.Leave(*a.evict);
    EXPECT_EQ(f.clients.Count(), 6u);
  }
}

TEST(RotctldClients, ALeavingConnectionFreesItsPlace) {
  Fixture f;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.Connect("h" + std::to_string(i)).id);
  EXPECT_FALSE(f.Connect("h0").id);
  f.clients.Leave(f.ids[2]);
  const Clients::Admission a = f.Connect("h0");
  EXPECT_TRUE(a.id);
  EXPECT_FALSE(a.evict);
}

}  // namespace
}  // namespace kestrava::rotctld
