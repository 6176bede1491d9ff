#include "platform/task_group.h"

#include <system_error>
#include <utility>

namespace kestrava {

bool TaskGroup::Spawn(std::function<void()> task) {
  std::list<Entry> finished;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      const auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    Entry& entry = tasks_.emplace_back();
    try {
      // The entry is complete before the task can mark it: it takes mu_.
      entry.thread = std::thread([this, &entry, task = std::move(task)] {
        task();
        std::lock_guard done_lock(mu_);
        entry.done = true;
      });
      started = true;
    } catch (const std::system_error&) {
      tasks_.pop_back();
    }
  }
  // Outside the lock: a finished task may still be leaving its thread.
  for (Entry& e : finished) e.thread.join();
  return started;
}

void TaskGroup::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  while (!tasks_.empty()) {
    // Spliced out, the entries stay where their tasks find them.
    std::list<Entry> running;
    running.splice(running.end(), tasks_);
    lock.unlock();
    for (Entry& e : running) e.thread.join();
    lock.lock();
  }
}

}  // namespace kestrava
