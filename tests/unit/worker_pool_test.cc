// The pool owns its workers: destroying it lets the job in hand finish and
// leaves no thread behind.
#include "service/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/threads.h"

namespace kestrava::service {
namespace {

using namespace std::chrono_literals;

using testing::ThreadsOfProcess;

TEST(WorkerPool, DestructionFinishesTheJobInHandAndJoinsEveryWorker) {
  std::thread([] {}).join();  // a sanitizer's own thread, if any, is counted from here on
  const auto before = ThreadsOfProcess();
  std::atomic<bool> started{false}, finished{false};
  std::atomic<int> quick{0};
  {
    WorkerPool pool(8);
    auto slow = [&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    };
    pool.Submit(std::make_unique<JobOf<decltype(slow)>>(slow));
    auto count = [&] { quick.fetch_add(1); };
    for (int i = 0; i < 4; ++i) pool.Submit(std::make_unique<JobOf<decltype(count)>>(count));
    while (!started || quick.load() < 4) std::this_thread::sleep_for(1ms);
    EXPECT_GT(ThreadsOfProcess(), before);
  }
  EXPECT_TRUE(finished);
  // Joined: the kernel may take a moment to drop an ended thread from the list.
  for (int i = 0; i < 500 && ThreadsOfProcess() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(ThreadsOfProcess(), before);
}

}  // namespace
}  // namespace kestrava::service
