// The two event loops: order of posts and timers, cancellation, doorbells
// rung from other threads, and the end of the thread loop.
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kestrava {
namespace {

using namespace std::chrono_literals;

TEST(SimLoop, RunsPostsThenTimersInTimeOrderOnSimulatedTime) {
  SimLoop loop;
  const auto t0 = loop.Now();
  std::vector<std::string> order;
  auto at = [&](const char* what) {
    return [&, what] {
      order.push_back(what);
      EXPECT_TRUE(loop.OnLoop());
    };
  };
  // Set out of time order and before the post, so the expected order can only come from the loop.
  loop.At(t0 + 30ms, at("30 ms"));
  loop.At(t0 + 10ms, at("10 ms a"));
  loop.At(t0 + 10ms, at("10 ms b"));  // same moment: in the order set
  const std::uint64_t cancelled = loop.At(t0 + 20ms, at("cancelled"));
  loop.Cancel(cancelled);
  loop.Cancel(cancelled);  // spent ids are ignored
  loop.Post(at("post"));
  // The clock moves the full 25 ms, past the last timer run at 10 ms, and the one at 30 ms stays
  // pending.
  loop.RunFor(25ms);
  EXPECT_EQ(order, (std::vector<std::string>{"post", "10 ms a", "10 ms b"}));
  EXPECT_EQ(loop.Now(), t0 + 25ms);
  loop.RunFor(1h);
  EXPECT_EQ(order.back(), "30 ms");
  EXPECT_EQ(loop.Now(), t0 + 25ms + 1h);
}

TEST(SimLoop, TimerRestartsItselfAndStopsWhenCancelled) {
  SimLoop loop;
  Timer timer(loop);
  int ticks = 0;
  // Captures itself by reference to set the next run, so it must outlive the pending timer. Five
  // runs end at 500 ms, inside the 1 s limit.
  std::function<void()> tick = [&] {
    if (++ticks < 5) timer.After(100ms, tick);
  };
  timer.After(100ms, tick);
  EXPECT_TRUE(loop.RunUntil([&] { return ticks == 5; }, 1s));
  EXPECT_FALSE(timer.Pending());
  timer.After(100ms, [&] { ticks = 100; });
  timer.After(200ms, [&] { ticks = 200; });  // replaces the first
  // 150 ms lies past the replaced timer's 100 ms and before the second's 200 ms, so an unchanged
  // count shows the first is gone.
  loop.RunFor(150ms);
  EXPECT_EQ(ticks, 5);
  timer.Cancel();
  loop.RunFor(1s);
  EXPECT_EQ(ticks, 5);
}

TEST(SimLoop, DoorbellRunsItsHandlerOnceForManyRings) {
  SimLoop loop;
  int rung = 0;
  auto bell = loop.NewDoorbell([&] { ++rung; });
  bell->Ring();
  bell->Ring();
  loop.RunReady();
  EXPECT_EQ(rung, 1);
  bell.reset();  // a doorbell gone is never answered
  loop.RunReady();
  EXPECT_EQ(rung, 1);
}

TEST(ThreadLoop, RunsPostsInOrderTimersOnTimeAndDoorbellsFromOtherThreads) {
  ThreadLoop loop;
  std::vector<int> order;
  std::promise<void> posts_done;
  // Only the loop's thread writes order; the test reads it after the promise set by the last post,
  // so no lock is needed.
  for (int i = 0; i < 100; ++i) loop.Post([&, i] { order.push_back(i); });
  loop.Post([&] { posts_done.set_value(); });
  posts_done.get_future().wait();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(order[i], i);

  std::promise<EventLoop::Clock::duration> fired;
  const auto start = EventLoop::Clock::now();
  // The start is taken before the timer is set, so a delayed post only lengthens the span; there
  // is no upper bound, as a busy machine may run late.
  loop.Post([&] { loop.At(loop.Now() + 20ms, [&] { fired.set_value(loop.Now() - start); }); });
  EXPECT_GE(fired.get_future().get(), 20ms);

  std::atomic<int> rung{0};
  std::promise<void> heard;
  auto bell = loop.NewDoorbell([&] {
    EXPECT_TRUE(loop.OnLoop());
    // Setting a promise twice throws, so only the first run of the handler sets it.
    if (rung.fetch_add(1) == 0) heard.set_value();
  });
  std::thread other([&] { bell->Ring(); });
  other.join();
  heard.get_future().wait();
  EXPECT_FALSE(loop.OnLoop());
}

TEST(ThreadLoop, StopEndsTheThreadAndDropsWhatComesAfter) {
  auto loop = std::make_unique<ThreadLoop>();
  std::atomic<bool> late{false};
  std::promise<void> ran;
  loop->Post([&] { ran.set_value(); });
  // Shows the thread is running jobs before it is stopped.
  ran.get_future().wait();
  loop->Stop();
  loop->Post([&] { late = true; });
  // The loop goes before the flag is read, and before the locals its jobs refer to.
  loop.reset();
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace kestrava
