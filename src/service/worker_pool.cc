/*
 * Runs queued jobs on threads that grow on demand and shrink when idle, with the queue and
 * counters under one mutex. Submit wakes or starts a worker; each loops in Work until the pool
 * closes or it is spare.
 */
#include "service/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace kestrava::service {

using namespace std::chrono_literals;

WorkerPool::WorkerPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(1, max_threads)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  workers_.Close();
}

void WorkerPool::Submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  // idle_ still counts a woken worker that has not yet run: with one idle, a second quick Submit
  // sees 2 queued and starts a thread if the maximum allows.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    // Without a thread to spare the job waits for a worker that exists.
    if (!workers_.Spawn([this] { Work(); })) --threads_;
  }
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closing_) return;  // jobs still queued are dropped with the pool
    while (queue_.empty()) {
      ++idle_;
      bool got_work = true;
      if (threads_ == 1) {
        cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      } else {
        got_work = cv_.wait_for(lock, 30s, [&] { return !queue_.empty() || closing_; });
      }
      --idle_;
      if (closing_) return;
      if (!got_work && threads_ > 1) {
        --threads_;
        return;
      }
    }
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->Run();
    // Destroyed before locking again, so what the job holds is released outside mu_.
    job.reset();
    lock.lock();
  }
}

}  // namespace kestrava::service
