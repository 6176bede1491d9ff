// The HTTPS transport's connection limits: in all, per client, and which
// connection gives way to a new one when all are taken.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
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
  limits.recent_request = 600s;
  const int port = Serve(*router, dir, limits);
  ASSERT_NE(port, 0);
  // Each has just asked something: none gives way to a newcomer.
  std::vector<std::unique_ptr<TlsClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TlsClient>(port, "127.0.0.1"));
    ASSERT_EQ(held.back()->Get("/"), 404);
  }
  Socket extra(port);
  ASSERT_TRUE(extra.connected());
  // Closed at once, not by the 5 s handshake limit.
  EXPECT_TRUE(extra.WaitClosed(4s));
  for (auto& c : held) EXPECT_EQ(c->Get("/"), 404);
}

TEST(HttpsLimitsTest, OneClientCannotTakeEveryConnection) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  ServeLimits limits;
  limits.recent_request = 600s;  // among its own, recent use protects nothing
  const int port = Serve(*router, dir, limits);
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<TlsClient>> held;
  int served = 0;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<TlsClient>(port, "127.0.0.1"));
    served += held.back()->Get("/") != 0;
  }
  // Each new one took the place of its own longest-idle one: it never held
  // more than its share.
  EXPECT_EQ(served, 256);
  int alive = 0;
  for (auto& c : held) alive += c->Get("/") != 0;
  EXPECT_EQ(alive, static_cast<int>(limits.max_per_client));
  TlsClient other(port, "127.0.0.2");
  EXPECT_EQ(other.Get("/"), 404);
  // The first client's newest connections still work.
  EXPECT_EQ(held.back()->Get("/"), 404);
}

// Two browsers behind one address keep idle connections open: the newest
// one's connections take the places of the idle ones that have not been
// used for a while, not of anyone else's.
TEST(HttpsLimitsTest, AClientAtItsShareMakesRoomAmongItsOwnIdleConnections) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  ServeLimits limits;
  limits.max_per_client = 3;
  limits.recent_request = 0s;  // each has asked, but none counts as recent
  const int port = Serve(*router, dir, limits);
  ASSERT_NE(port, 0);
  TlsClient other(port, "127.0.0.3");
  ASSERT_EQ(other.Get("/"), 404);
  std::vector<std::unique_ptr<TlsClient>> mine;
  for (int i = 0; i < 5; ++i) {
    mine.push_back(std::make_unique<TlsClient>(port, "127.0.0.2"));
    EXPECT_EQ(mine.back()->Get("/"), 404) << i;
  }
  // The two that waited longest gave way; the others and the other
  // client's are served.
  EXPECT_EQ(mine[0]->Get("/"), 0);
  EXPECT_EQ(mine[1]->Get("/"), 0);
  EXPECT_EQ(mine[4]->Get("/"), 404);
  EXPECT_EQ(other.Get("/"), 404);
}

// The streams' source of pieces, held while a stream lasts (as the event hub
// holds a listener's place).
struct Held {
  Held() { ++alive; }
  ~Held() { --alive; }
  static inline std::atomic<int> alive{0};
};

// A page that goes away closes its event stream's connection: the place is
// free at once, not only once a write to it fails (here a minute later),
// and so is its source of pieces, not only once its next piece is due.
TEST(HttpsLimitsTest, AStreamClosedByItsClientGivesUpItsPlaceAtOnce) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  router->Handle(
      "/stream", Immediate([](ReplyWriter& w, const Request&) {
        w.Write("data: first\n\n");
        w.Stream(
            [held =
                 std::make_shared<Held>()]() -> boost::asio::awaitable<std::optional<std::string>> {
              boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 60s);
              co_await t.async_wait(boost::asio::use_awaitable);
              co_return "data: next\n\n";
            },
            5s);
      }));
  ServeLimits limits;
  limits.max_per_client = 2;
  const int port = Serve(*router, dir, limits);
  ASSERT_NE(port, 0);
  {
    std::vector<std::unique_ptr<TlsClient>> pages;
    for (int i = 0; i < 2; ++i) {
      pages.push_back(std::make_unique<TlsClient>(port, "127.0.0.2"));
      ASSERT_TRUE(pages.back()->Send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      ASSERT_NE(pages.back()->Read().find("200 OK"), std::string::npos);
    }
    // Both places are held by streams, which give way to no one.
    TlsClient third(port, "127.0.0.2");
    EXPECT_EQ(third.Get("/"), 0);
    EXPECT_EQ(Held::alive, 2);
  }
  // Their sources are let go of at once, not when their next piece is due.
  for (const auto end = Steady::now() + 10s; Held::alive > 0 && Steady::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Held::alive, 0);
  // Both pages have gone: two connections from there are served side by side.
  const auto end = Steady::now() + 10s;
  bool served = false;
  while (!served && Steady::now() < end) {
    TlsClient a(port, "127.0.0.2");
    TlsClient b(port, "127.0.0.2");
    served = a.Get("/") == 404 && b.Get("/") == 404;
  }
  EXPECT_TRUE(served);
}

TEST(HttpsLimitsTest, TheLongestWaitingConnectionGivesWayWhenAllAreTaken) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  ServeLimits limits;
  limits.max_per_client = 32;
  limits.recent_request = 0s;  // each has asked, but none counts as recent
  const int port = Serve(*router, dir, limits);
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

// Hosts that fill every place with connections that never finish a request
// (bare TCP, a TLS handshake and then silence, half a header, a body that
// trickles), and one that holds idle keep-alive ones it has just used: the
// operator's new connections are served, and its keep-alive connection
// stays.
TEST(HttpsLimitsTest, AnOperatorIsServedWhileHostsFillEveryPlace) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  ServeLimits limits;
  limits.max_connections = 30;
  limits.max_per_client = 6;
  limits.recent_request = 600s;  // however slowly the test runs
  const int port = Serve(*router, dir, limits);
  ASSERT_NE(port, 0);

  TlsClient operator_kept(port, "127.0.0.100");
  ASSERT_EQ(operator_kept.Get("/"), 404);

  std::vector<std::unique_ptr<TlsClient>> tls;
  std::vector<std::unique_ptr<Socket>> bare;
  for (int i = 0; i < 6; ++i) {
    tls.push_back(std::make_unique<TlsClient>(port, "127.0.0.10"));
    tls.back()->Get("/");
  }
  for (int round = 0; round < 6; ++round) {
    for (int host = 2; host <= 9; ++host) {
      const std::string from = "127.0.0." + std::to_string(host);
      switch (host % 4) {
        case 0:
          bare.push_back(std::make_unique<Socket>(port, from.c_str()));
          break;
        case 1:
          tls.push_back(std::make_unique<TlsClient>(port, from.c_str()));
          break;
        case 2:
          tls.push_back(std::make_unique<TlsClient>(port, from.c_str()));
          tls.back()->Send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Pad: ");
          break;
        case 3:
          tls.push_back(std::make_unique<TlsClient>(port, from.c_str()));
          tls.back()->Send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\nab");
          break;
      }
    }
  }
  int served = 0;
  for (int i = 0; i < 10; ++i) served += TlsClient(port, "127.0.0.100").Get("/") == 404;
  EXPECT_EQ(served, 10);
  EXPECT_EQ(operator_kept.Get("/"), 404);
  // The hosts that had just used theirs keep them too.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tls[i]->Get("/"), 404) << i;
}

// Hosts whose keep-alive connections have all asked just now hold every
// place: recent use protects a connection only within its address's fair
// share (the places ÷ the active addresses), so the operator's new
// connections take the places of the idlest ones of the hosts above it. The
// operator's kept connection, and a host's within its share, stay.
TEST(HttpsLimitsTest, RecentUseProtectsOnlyWithinTheFairShare) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static Router* router = new Router;
  ServeLimits limits;
  limits.max_connections = 24;
  limits.max_per_client = 8;
  limits.recent_request = 600s;  // however slowly the test runs
  const int port = Serve(*router, dir, limits);
  ASSERT_NE(port, 0);

  TlsClient operator_kept(port, "127.0.0.100");
  ASSERT_EQ(operator_kept.Get("/"), 404);
  std::vector<std::unique_ptr<TlsClient>> hosts[3];
  for (int h = 0; h < 3; ++h) {
    const std::string from = "127.0.1." + std::to_string(h + 1);
    for (int i = 0; i < 8; ++i) {
      hosts[h].push_back(std::make_unique<TlsClient>(port, from.c_str()));
      hosts[h].back()->Get("/");
    }
  }
  // The third host holds its share (24 ÷ 4 addresses) and asked just now.
  EXPECT_EQ(hosts[2].front()->Get("/"), 404);
  // Four more of the operator's, each kept open like a page's: the hosts
  // above their share make room down to it.
  std::vector<std::unique_ptr<TlsClient>> pages;
  int served = 0;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(std::make_unique<TlsClient>(port, "127.0.0.100"));
    served += pages.back()->Get("/") == 404;
  }
  EXPECT_EQ(served, 4);
  EXPECT_EQ(operator_kept.Get("/"), 404);
  EXPECT_EQ(hosts[2].front()->Get("/"), 404);
}

// Every place is held by a request being answered (a handler that waits, as
// a login did through its failure delay); then those clients hang up. Their
// places are free for the next one at once, though their handlers still
// wait.
TEST(HttpsLimitsTest, AClientThatHangsUpWhileBeingAnsweredFreesItsPlace) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  static auto* svc = new TestService;
  svc->router.Handle("/wait", [](ReplyWriter& w, const Request&) -> boost::asio::awaitable<void> {
    co_await service::AwaitDone<bool>([](auto done) { svc->gate.Enter(std::move(done)); });
    w.Write("released");
  });
  ServeLimits limits;
  limits.max_connections = 6;
  limits.max_per_client = 3;
  limits.recent_request = 600s;
  const int port = Serve(svc->router, dir, limits);
  ASSERT_NE(port, 0);
  {
    std::vector<std::unique_ptr<TlsClient>> waiting;
    for (int h = 1; h <= 2; ++h) {
      const std::string from = "127.0.1." + std::to_string(h);
      for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<TlsClient>(port, from.c_str()));
        ASSERT_TRUE(waiting.back()->Send("GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      }
    }
    ASSERT_TRUE(svc->gate.WaitForWaiting(6));
    // Being answered, they give way to no one.
    EXPECT_EQ(TlsClient(port, "127.0.0.100").Get("/"), 0);
  }
  // Hung up: the operator is served as soon as the service sees it, while
  // the handlers still wait.
  bool served = false;
  for (const auto end = Steady::now() + 30s; !served && Steady::now() < end;)
    served = TlsClient(port, "127.0.0.100").Get("/") == 404;
  EXPECT_TRUE(served);
  svc->gate.Open();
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
