// Awaiting an operation whose `done` runs on another thread, as the rotator
// core's operations do: where the coroutine resumes, that the I/O context
// keeps running meanwhile, and what a dropped `done` does.
#include "service/await_done.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <thread>
#include <vector>

namespace kestrava::service {
namespace {

namespace asio = boost::asio;

// Runs each operation's `done` on a thread of its own, with `value`, or
// drops it there uncalled.
struct OtherThread {
  bool drop = false;
  std::vector<std::jthread> threads;
  std::thread::id done_on;

  void Start(int value, std::function<void(int)> done) {
    threads.emplace_back([this, value, done = std::move(done)]() mutable {
      done_on = std::this_thread::get_id();
      if (!drop) done(value);
      done = nullptr;
    });
  }
};

void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

TEST(AwaitDone, ResumesOnTheAwaitingStrandWithTheResult) {
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  OtherThread core;
  int got = 0;
  bool on_strand = false;
  std::thread::id resumed_on;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        got = co_await AwaitDone<int>([&core](auto done) { core.Start(42, std::move(done)); });
        on_strand = strand.running_in_this_thread();
        resumed_on = std::this_thread::get_id();
      },
      Rethrow);
  // Returns only once the coroutine has ended: the call is outstanding work.
  ioc.run();
  core.threads.clear();  // joined
  EXPECT_EQ(got, 42);
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  EXPECT_NE(core.done_on, std::this_thread::get_id());
}

TEST(AwaitDone, ADroppedDoneUnwindsTheCoroutineOnItsExecutor) {
  asio::io_context ioc;
  OtherThread core;
  core.drop = true;
  bool resumed = false;
  std::thread::id unwound_on;
  struct Unwound {
    std::thread::id& on;
    ~Unwound() { on = std::this_thread::get_id(); }
  };
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        Unwound guard{unwound_on};
        co_await AwaitDone<int>([&core](auto done) { core.Start(1, std::move(done)); });
        resumed = true;
      },
      Rethrow);
  ioc.run();
  core.threads.clear();
  EXPECT_FALSE(resumed);
  EXPECT_EQ(unwound_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace kestrava::service
