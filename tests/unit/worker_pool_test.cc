// The pool owns its workers: destroying it lets the job in hand finish and
// leaves no thread behind.
#include "service/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

namespace kestrava::service {
namespace {

using namespace std::chrono_literals;

std::ptrdiff_t Threads() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}

TEST(WorkerPool, DestructionFinishesTheJobInHandAndJoinsEveryWorker) {
  std::thread([] {}).join();  // a sanitizer's own thread, if any, is counted from here on
  const auto before = Threads();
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
    EXPECT_GT(Threads(), before);
  }
  EXPECT_TRUE(finished);
  // Joined: the kernel may take a moment to drop an ended thread from the list.
  for (int i = 0; i < 500 && Threads() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Threads(), before);
}

}  // namespace
}  // namespace kestrava::service
