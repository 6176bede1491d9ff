// Slow clients and handlers waiting for the core: cut off by the transport's
// time limits, and never in the way of other connections.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "https_service.h"

namespace kestrava::web {
namespace {

TEST_F(HttpsTest, SlowClientsAreCutOffWhileOthersAreServed) {
  const auto start = Steady::now();
  // A header that never completes, and a connection that never says hello.
  ProcessOptions o;
  o.args = {"s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port())};
  o.stdin_pipe = true;
  auto slow = Process::Start("/usr/bin/openssl", o);
  slow->WriteStdin("GET /effect HTTP/1.1\r\nHost: localhost\r\n");
  Socket silent(port());
  ASSERT_TRUE(silent.connected());

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Curl(port(), "/effect").status, 200);
    if (i == 0) {
      EXPECT_TRUE(slow->Running()) << "served while the slow ones hang on, not after their cut-off";
    }
    std::this_thread::sleep_for(300ms);
  }
  // Then cut off by those limits, long before the 120 s of an idle connection.
  EXPECT_TRUE(silent.WaitClosed(60s));
  EXPECT_TRUE(slow->Wait(60s).has_value());
  const auto took = Steady::now() - start;
  EXPECT_GT(took, 4500ms);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(slow->Stdout(), "");  // cut off without a reply
}

TEST_F(HttpsTest, WaitingHandlersStallNoOtherConnection) {
  std::vector<std::unique_ptr<Process>> blocked;
  for (int i = 0; i < 3; ++i) {
    ProcessOptions o;
    o.args = {"-k", "-s", "https://127.0.0.1:" + std::to_string(port()) + "/block"};
    blocked.push_back(Process::Start("/usr/bin/curl", o));
  }
  ASSERT_TRUE(svc_->gate.WaitForWaiting(3));
  // The waiting handlers wait until the gate opens: anything they stalled
  // (an I/O thread held while waiting) would not be answered before.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Curl(port(), "/effect").status, 200);
    EXPECT_EQ(Curl(port(), "/hello.txt").body, "hello");
  }
  svc_->gate.Open();
  for (auto& p : blocked) {
    EXPECT_EQ(p->Wait(60s), 0);
    EXPECT_EQ(p->Stdout(), "released");
  }
}

TEST_F(HttpsTest, ABodyThatTricklesInIsCutOff) {
  ProcessOptions o;
  o.args = {"s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port())};
  o.stdin_pipe = true;
  auto slow = Process::Start("/usr/bin/openssl", o);
  slow->WriteStdin("POST /effect HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  // The body has 10 s; once a minute would let a few hundred such clients
  // hold every connection.
  EXPECT_TRUE(slow->Wait(25s).has_value());
  EXPECT_EQ(slow->Stdout(), "");
}

}  // namespace
}  // namespace kestrava::web
