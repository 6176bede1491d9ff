// Work that blocks (a durable save waiting for fsync, a child process) kept
// away from the threads that must never wait: one thread runs the jobs
// posted to it, one at a time in the order they came. A loop hands its
// blocking work to its worker and hears back as one of its own events
// (EventLoop::Offload).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrava {

class Worker {
 public:
  using Job = std::function<void()>;

  Worker() = default;
  ~Worker() { Close(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // From any thread: runs `job` on the worker's thread after the jobs posted
  // before it. The thread starts with the first job, so a worker that is
  // never needed costs none. False, and the job does not run, once Close has
  // begun or when the system has no thread to spare.
  bool Post(Job job);
  // From now on Post takes nothing; returns once the jobs already posted
  // have run (none is dropped) and the thread has ended. Never from a job:
  // it would wait for itself.
  void Close();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::thread thread_;  // started under mu_ with the first job
};

}  // namespace kestrava
