// The worker for blocking work, and how a loop hands work to it: the loop
// goes on while a job blocks, and hears of its end as one of its own events.
#include "platform/worker.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/event_loop.h"

namespace kestrava {
namespace {

using namespace std::chrono_literals;

// Jobs run one at a time in the order posted; Close lets every posted job
// run, even those still queued behind one that blocks, and refuses new ones.
TEST(Worker, RunsJobsInOrderAndCloseLosesNone) {
  std::vector<int> ran;  // written by the worker only, read after Close
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Worker worker;
  ASSERT_TRUE(worker.Post([&] {
    released.wait();
    ran.push_back(1);
  }));
  for (int i = 2; i <= 4; ++i) ASSERT_TRUE(worker.Post([&ran, i] { ran.push_back(i); }));
  std::thread closer([&] { worker.Close(); });
  // Close has begun once a new job is refused; the first still blocks, and
  // every job taken before runs after it.
  std::vector<int> expected{1, 2, 3, 4};
  while (worker.Post([&] { ran.push_back(5); })) expected.push_back(5);
  release.set_value();
  closer.join();
  EXPECT_EQ(ran, expected);
  EXPECT_FALSE(worker.Post([] {}));
}

// While an offloaded job blocks, the loop runs its events: here the very
// event the job waits for. The job runs off the loop, its `done` on it.
TEST(ThreadLoop, OffloadedJobBlocksTheWorkerNotTheLoop) {
  ThreadLoop loop;
  std::promise<void> loop_ran;
  std::promise<std::string> result;
  loop.Post([&] {
    EventLoop& l = loop;
    l.Offload<std::string>(
        [&] {
          const bool off_loop = !loop.OnLoop();
          // Posted from here, run by the loop while this job still waits.
          loop.Post([&] { loop_ran.set_value(); });
          const bool waited = loop_ran.get_future().wait_for(60s) == std::future_status::ready;
          return std::string(off_loop ? "off the loop" : "on the loop") +
                 (waited ? ", loop went on" : ", loop held up");
        },
        [&](std::string r) { result.set_value(r + (loop.OnLoop() ? ", done on the loop" : "")); });
  });
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), "off the loop, loop went on, done on the loop");
}

// Stop returns only once the jobs handed over have run, those queued behind
// a blocking one included (a save handed over at the end is not lost).
TEST(ThreadLoop, StopLetsOffloadedJobsEnd) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> handed;
  std::vector<int> jobs;
  ThreadLoop loop;
  loop.Post([&] {
    for (int i = 1; i <= 3; ++i) {
      loop.Offload(
          [&, i] {
            if (i == 1) released.wait();
            jobs.push_back(i);
          },
          [] {});
    }
    handed.set_value();
  });
  handed.get_future().wait();
  std::thread stopper([&] { loop.Stop(); });
  release.set_value();
  stopper.join();
  EXPECT_EQ(jobs, (std::vector<int>{1, 2, 3}));
}

// On simulated time a job runs as an event of the loop, in order with the
// posts, and its `done` after the posts before it.
TEST(SimLoop, OffloadRunsTheJobAsAPostAndThenItsDone) {
  SimLoop loop;
  std::vector<std::string> order;
  loop.Post([&] {
    loop.Offload<Error>(
        [&] {
          order.push_back("job");
          return Error("disk full");
        },
        [&](Error e) { order.push_back("done: " + e.Text()); });
    loop.Post([&] { order.push_back("post"); });
  });
  const auto t0 = loop.Now();
  loop.RunReady();
  EXPECT_EQ(order, (std::vector<std::string>{"job", "post", "done: disk full"}));
  EXPECT_EQ(loop.Now(), t0);
}

}  // namespace
}  // namespace kestrava
