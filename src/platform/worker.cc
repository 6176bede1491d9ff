/*
 * Runs queued jobs in order on one thread started on demand; mu_ guards the queue and closed_, and
 * cv_ wakes the thread for either.
 */
#include "platform/worker.h"

#include <system_error>
#include <utility>

namespace kestrava {

bool Worker::Post(Job job) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  return true;
}

void Worker::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void Worker::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return;  // closed, and every job has run
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked while the job runs, so other threads, and the job itself, can Post meanwhile
    // without blocking on mu_.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace kestrava
