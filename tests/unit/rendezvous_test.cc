#include "hardware/rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kestrava::hardware {
namespace {

using namespace std::chrono_literals;

// Long enough that a thread which should have finished has done so, short
// enough to keep the suite quick.
constexpr auto kSettle = 50ms;

TEST(RendezvousTest, SendCompletesOnlyWhenAReceiverTakesTheValue) {
  Rendezvous<bool> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(true);
    sent = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(sent) << "a send must wait for a receiver";
  EXPECT_TRUE(ch.Receive());
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(RendezvousTest, ReceiveWaitsForASender) {
  Rendezvous<int> ch;
  auto received = std::async(std::launch::async, [&] { return ch.Receive(); });
  EXPECT_EQ(received.wait_for(kSettle), std::future_status::timeout);
  ch.Send(7);  // the receiver is waiting, so this completes at once
  EXPECT_EQ(received.get(), 7);
}

TEST(RendezvousTest, TryFormsSucceedOnlyWithAPartnerWaiting) {
  Rendezvous<int> ch;
  EXPECT_FALSE(ch.TrySend(1)) << "nobody receives";
  EXPECT_FALSE(ch.TryReceive().has_value()) << "nobody sends";

  auto received = std::async(std::launch::async, [&] { return ch.Receive(); });
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_EQ(received.get(), 2);

  std::thread sender([&] { ch.Send(3); });
  std::optional<int> got;
  for (int i = 0; i < 200 && !got; ++i) {
    got = ch.TryReceive();
    if (!got) std::this_thread::sleep_for(1ms);
  }
  sender.join();  // completes only because the value was taken
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(ch.TryReceive().has_value()) << "a value is taken once";
}

TEST(RendezvousTest, TimedSendWithdrawsItsOfferAtTheLimit) {
  Rendezvous<bool> ch;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.SendFor(true, 100ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 30s) << "an offer nobody takes is withdrawn, not kept waiting";
  EXPECT_FALSE(ch.TryReceive().has_value()) << "the withdrawn offer must not be taken later";

  // Taken before the limit: true, and the receiver has the value.
  auto received = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(kSettle);
    return ch.TryReceive();
  });
  EXPECT_TRUE(ch.SendFor(true, 2s));
  EXPECT_EQ(received.get(), true);
}

TEST(RendezvousTest, OfferHookRunsOnceTheOfferCanBeTaken) {
  // The hook is how a receiver sleeping elsewhere learns of a sender; by the
  // time it runs, TryReceive must find the offer.
  std::optional<bool> got_in_hook;
  Rendezvous<bool>* self = nullptr;
  Rendezvous<bool> ch([&] { got_in_hook = self->TryReceive(); });
  self = &ch;
  EXPECT_TRUE(ch.SendFor(true, 1s));
  EXPECT_EQ(got_in_hook, true);
}

TEST(RendezvousTest, EveryValuePassesExactlyOnceBetweenManySendersAndReceivers) {
  // Plain, timed and try forms mixed on both sides; a value is either
  // delivered once or (for a withdrawn or failed try) not at all.
  Rendezvous<int> ch;
  constexpr int kSenders = 4;
  constexpr int kPerSender = 500;
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::atomic<int> delivered{0};
  std::atomic<int> not_delivered{0};
  std::atomic<bool> stop_receivers{false};

  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const int v = s * kPerSender + i;
        bool ok = true;
        switch (i % 3) {
          case 0:
            ch.Send(v);
            break;
          case 1:
            ok = ch.SendFor(v, 200us);
            break;
          case 2:
            ok = ch.TrySend(v);
            break;
        }
        (ok ? delivered : not_delivered)++;
      }
    });
  }
  std::atomic<int> received{0};
  std::atomic<int> receivers_done{0};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      while (!stop_receivers) {
        std::optional<int> v;
        if (r == 0) {
          v = ch.TryReceive();
          if (!v) std::this_thread::yield();
        } else {
          v = ch.Receive();
        }
        if (v && *v >= 0) {
          seen[*v]++;
          received++;
        }
      }
      receivers_done++;
    });
  }
  for (int s = 0; s < kSenders; ++s) threads[s].join();
  stop_receivers = true;
  // Release the receivers blocked in Receive with a value outside the range.
  while (receivers_done < 3) ch.SendFor(-1, 10ms);
  for (std::size_t t = kSenders; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(delivered + not_delivered, kSenders * kPerSender);
  EXPECT_EQ(received, delivered);
  for (std::size_t v = 0; v < seen.size(); ++v) ASSERT_LE(seen[v], 1) << "value " << v;
}

}  // namespace
}  // namespace kestrava::hardware
