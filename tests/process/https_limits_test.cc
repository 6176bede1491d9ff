// The HTTPS transport's connection limits: in all, per client, and the
// longest-waiting keep-alive connection giving way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "https_service.h"

namespace kestrava::web {
namespace {

TEST(HttpsLimitsTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  ServeLimits limits;
  limits.max_connections = 3;
  const int port = Serve(*router, dir, limits);
  ASSERT_NE(port, 0);
  std::this_thread::sleep_for(300ms);  // the probing connections of Serve have ended
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Socket>(port));
  std::this_thread::sleep_for(200ms);
  Socket extra(port);
  ASSERT_TRUE(extra.connected());
  // Closed at once, not by the 5 s handshake limit that the held ones still
  // wait for.
  EXPECT_TRUE(extra.WaitClosed(4s));
  EXPECT_FALSE(held[0]->WaitClosed(500ms));
}

TEST(HttpsLimitsTest, OneClientCannotTakeEveryConnection) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  const int port = Serve(*router, dir, ServeLimits{});
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<TlsClient>> held;
  int served = 0;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<TlsClient>(port, "127.0.0.1"));
    served += held.back()->Get("/") != 0;
  }
  EXPECT_EQ(served, 32);
  TlsClient other(port, "127.0.0.2");
  EXPECT_EQ(other.Get("/"), 404);
  // The first client's connections still work.
  EXPECT_EQ(held[0]->Get("/"), 404);
}

TEST(HttpsLimitsTest, TheLongestWaitingConnectionGivesWayWhenAllAreTaken) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  const int port = Serve(*router, dir, ServeLimits{});
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<TlsClient>> held;
  int served = 0;
  for (int host = 2; host <= 10; ++host) {  // 9 × 32 = 288 connections
    const std::string from = "127.0.0." + std::to_string(host);
    for (int i = 0; i < 32; ++i) {
      held.push_back(std::make_unique<TlsClient>(port, from.c_str()));
      served += held.back()->Get("/") != 0;
    }
  }
  EXPECT_EQ(served, 288);
  TlsClient late(port, "127.0.0.11");
  EXPECT_EQ(late.Get("/"), 404);
  EXPECT_EQ(held.front()->Get("/"), 0);  // waited longest: closed
  EXPECT_EQ(held.back()->Get("/"), 404);
}

TEST(HttpsLimitsTest, ClientGroups) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.2", "127.0.0.2"},  // IPv4-mapped: the IPv4 client
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"fe80::1:2%1", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(ClientGroup(ip), want) << ip;
}

}  // namespace
}  // namespace kestrava::web
