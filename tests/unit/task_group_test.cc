// Close waits for every task, those that tasks started included; a task that
// wants to start another once Close has begun is refused.
#include "platform/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestrava {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CloseJoinsEveryTaskAndRefusesNewOnes) {
  TaskGroup group;
  std::atomic<int> ended{0};
  std::atomic<bool> child_started{false}, closing{false}, refused{false};
  ASSERT_TRUE(group.Spawn([&] {
    child_started = group.Spawn([&] {
      std::this_thread::sleep_for(50ms);
      ended.fetch_add(1);
    });
  }));
  ASSERT_TRUE(group.Spawn([&] {
    while (!closing) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    refused = !group.Spawn([&] { ended.fetch_add(100); });
    ended.fetch_add(1);
  }));
  while (!child_started) std::this_thread::sleep_for(1ms);
  closing = true;
  group.Close();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(group.Spawn([&] { ended.fetch_add(100); }));
  group.Close();  // nothing left to wait for
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace kestrava
