// Threads that run the front ends' handlers: they may block for seconds (the
// rotator's lock, a sensor conversion, a soft stop), so they never run on the
// loop's I/O threads. A job finds an idle worker or gets a new thread, up to
// a maximum; beyond it jobs queue. A worker idle for 30 s ends, except the
// last one, which waits without a timeout so that an idle service never
// wakes up. The pool owns its workers: destroying it lets each finish the
// job in hand, drops the jobs still queued and joins them all.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/task_group.h"

namespace kestrava::service {

class WorkerPool {
 public:
  struct Job {
    virtual ~Job() = default;
    virtual void Run() = 0;
  };

  explicit WorkerPool(std::size_t max_threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void Submit(std::unique_ptr<Job> job);

 private:
  void Work();

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
  // Last: the workers use the members above, and the destructor joins them
  // before any of those is gone.
  TaskGroup workers_;
};

template <typename F>
struct JobOf final : WorkerPool::Job {
  explicit JobOf(F f) : f(std::move(f)) {}
  void Run() override { f(); }
  F f;
};

// Runs fn() on the pool; the awaiting coroutine resumes on its own executor
// once fn has returned. (Awaiting asio::post(pool) would not move the
// coroutine's work anywhere: it resumes on its own executor at once.)
template <typename F>
boost::asio::awaitable<void> RunOnPool(WorkerPool& pool, F& fn) {
  namespace asio = boost::asio;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, &fn](auto handler) {
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        auto run = [&fn, handler = std::move(handler), ex]() mutable {
          fn();
          asio::post(ex, std::move(handler));
        };
        pool.Submit(std::make_unique<JobOf<decltype(run)>>(std::move(run)));
      },
      asio::use_awaitable);
}

}  // namespace kestrava::service
