// Threads with an owner. Each task runs on a thread of its own; the group
// joins a finished one at the next Spawn, so finished threads do not pile up
// however long the process runs, and Close joins the rest. A task may start
// further tasks on the same group.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace kestrava {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Close(); }

  // Starts `task` on a thread of its own. False, and the task does not run,
  // once Close has begun or when the system has no thread to spare.
  bool Spawn(std::function<void()> task);
  // From now on Spawn starts nothing; returns once every task has ended,
  // those that tasks started before included. Never from a task of this
  // group: it would wait for itself.
  void Close();

 private:
  struct Entry {
    std::thread thread;
    bool done = false;  // guarded by mu_: the task has returned
  };
  std::mutex mu_;
  std::list<Entry> tasks_;  // a list: a running task keeps a reference to its entry
  bool closed_ = false;
};

}  // namespace kestrava
