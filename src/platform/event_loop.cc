/*
 * Implements two event loops over the same timer queue: one sleeps in poll() on a thread of its
 * own, the other runs handlers on the caller's thread and moves a simulated clock from timer to
 * timer. In the threaded loop a mutex guards what other threads hand in, while timers belong to
 * the loop's thread and have no lock. Posts change the shared state first and write to an eventfd
 * second, so the woken loop finds the change. Handlers run with no lock held and may therefore
 * post, set timers or create doorbells themselves.
 */
#include "platform/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/worker.h"

namespace kestrava {

void Timer::After(EventLoop::Clock::duration delay, EventLoop::Task task) {
  Cancel();
  // The id is cleared before the task runs, so the task may start the
  // timer again.
  id_ = loop_.At(loop_.Now() + delay, [this, task = std::move(task)] {
    id_ = 0;
    task();
  });
}

void Timer::Cancel() {
  if (id_ != 0) loop_.Cancel(id_);
  id_ = 0;
}

namespace {

using Clock = EventLoop::Clock;

// Timers in time order; for one moment, in the order they were set.
struct TimerQueue {
  // Cancel knows only an id, while this map is keyed by time and id; `when` supplies the missing
  // time. Both maps must change together.
  std::map<std::pair<Clock::time_point, std::uint64_t>, EventLoop::Task> byTime;
  std::unordered_map<std::uint64_t, Clock::time_point> when;
  std::uint64_t last_id = 0;

  std::uint64_t Add(Clock::time_point t, EventLoop::Task task) {
    // Ids start at 1, which leaves 0 free as the Timer's mark for "not pending".
    const std::uint64_t id = ++last_id;
    byTime.emplace(std::make_pair(t, id), std::move(task));
    when.emplace(id, t);
    return id;
  }
  void Cancel(std::uint64_t id) {
    auto it = when.find(id);
    if (it == when.end()) return;
    byTime.erase(std::make_pair(it->second, id));
    when.erase(it);
  }
  bool Due(Clock::time_point t) const { return !byTime.empty() && byTime.begin()->first.first <= t; }
  // The earliest timer's task; the timer is spent.
  EventLoop::Task Take(Clock::time_point* at = nullptr) {
    // The queue must not be empty, so callers ask Due first. The task is moved out and its entries
    // erased before it runs, so it can set or cancel timers without disturbing itself.
    auto it = byTime.begin();
    if (at) *at = it->first.first;
    EventLoop::Task task = std::move(it->second);
    when.erase(it->first.second);
    byTime.erase(it);
    return task;
  }
};

// Shared by the loop and the BellHandle, so neither can pull it away from the other.
struct Bell {
  Fd fd;                      // ThreadLoop: an eventfd; SimLoop: unused
  std::atomic<bool> rung{false};
  std::atomic<bool> gone{false};
  EventLoop::Task task;
};

class BellHandle final : public EventLoop::Doorbell {
 public:
  BellHandle(std::shared_ptr<Bell> bell, std::function<void()> ring)
      : bell_(std::move(bell)), ring_(std::move(ring)) {}
  // Only marks the bell. The loop drops its own reference in a later round, and the descriptor
  // closes with the last one.
  ~BellHandle() override { bell_->gone.store(true); }
  void Ring() noexcept override { ring_(); }

 private:
  std::shared_ptr<Bell> bell_;
  std::function<void()> ring_;
};

void Knock(int fd) noexcept {
  const std::uint64_t one = 1;
  // A full counter still wakes the reader; nothing else can go wrong here.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void Drain(int fd) noexcept {
  std::uint64_t count;
  // One read takes the whole count and resets it to zero, so ten rings lead to one run of the
  // handler.
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

Fd NewEventFd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) log::Fatalf("eventfd: {}", Error::FromErrno("eventfd", errno));
  return Fd(fd);
}

}  // namespace

// ---------------------------------------------------------------------------

struct ThreadLoop::State {
  Fd wake = NewEventFd();
  std::mutex mu;  // guards posts, bells and stopping
  std::vector<Task> posts;
  std::vector<std::shared_ptr<Bell>> bells;
  bool stopping = false;
  TimerQueue timers;  // the loop's thread only
  std::thread thread;
  Worker worker;

  void Run();
};

ThreadLoop::ThreadLoop(int realtime_priority) : state_(std::make_unique<State>()) {
  state_->thread = std::thread([s = state_.get(), realtime_priority] {
    if (realtime_priority > 0) PreferRealtime(realtime_priority);
    s->Run();
  });
}

ThreadLoop::~ThreadLoop() {
  Stop();
}

void ThreadLoop::Stop() {
  {
    std::lock_guard lock(state_->mu);
    // The destructor calls Stop again after an explicit one; by then the thread has been joined
    // and nothing is left to do.
    if (state_->stopping && !state_->thread.joinable()) return;
    state_->stopping = true;
  }
  Knock(state_->wake.get());
  if (state_->thread.joinable()) state_->thread.join();
  // Nothing offloads any more: what was handed over runs to its end.
  state_->worker.Close();
}

bool ThreadLoop::OnLoop() const {
  return std::this_thread::get_id() == state_->thread.get_id();
}

void ThreadLoop::Post(Task task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->posts.push_back(std::move(task));
  }
  // If the loop is just about to sleep, the eventfd's count is already up and poll() returns at
  // once.
  Knock(state_->wake.get());
}

std::uint64_t ThreadLoop::At(Clock::time_point when, Task task) {
  return state_->timers.Add(when, std::move(task));
}

void ThreadLoop::Cancel(std::uint64_t id) {
  state_->timers.Cancel(id);
}

void ThreadLoop::Offload(Task job, Task done) {
  state_->worker.Post([this, job = std::move(job), done = std::move(done)]() mutable {
    job();
    // If the loop was stopped while the job ran, Post drops `done`.
    Post(std::move(done));
  });
}

std::unique_ptr<EventLoop::Doorbell> ThreadLoop::NewDoorbell(Task on_ring) {
  auto bell = std::make_shared<Bell>();
  bell->fd = NewEventFd();
  bell->task = std::move(on_ring);
  {
    std::lock_guard lock(state_->mu);
    state_->bells.push_back(bell);
  }
  // The loop may be in poll() without this bell's descriptor: wake it so
  // that it looks again.
  Knock(state_->wake.get());
  const int fd = bell->fd.get();
  // The bare descriptor stays valid because the handle holds the Bell that owns it.
  return std::make_unique<BellHandle>(bell, [fd] { Knock(fd); });
}

void ThreadLoop::State::Run() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Bell>> watched;
  for (;;) {
    std::vector<Task> ready;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      // Takes the batch as it stands: tasks posted by these tasks wait for the next round, so
      // timers and doorbells get their turn in between.
      ready.swap(posts);
      std::erase_if(bells, [](const auto& b) { return b->gone.load(); });
      // The copy keeps the bells alive through poll() and their order fixed, as the loop below
      // pairs them with `fds` by index.
      watched = bells;
    }
    for (Task& t : ready) t();
    while (timers.Due(Clock::now())) timers.Take()();

    int timeout = -1;
    if (!timers.byTime.empty()) {
      const auto wait = timers.byTime.begin()->first.first - Clock::now();
      // Rounded up, so that the loop never wakes just before a timer.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      // A timer 2.3 ms away gives 3, an overdue one 0. The cap keeps the value within int; a
      // longer wait merely takes several rounds.
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    {
      std::lock_guard lock(mu);
      if (!posts.empty() || stopping) timeout = 0;
    }
    fds.clear();
    // The wake descriptor has slot 0, so bell i is found at i + 1.
    fds.push_back({wake.get(), POLLIN, 0});
    for (const auto& b : watched) fds.push_back({b->fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log::Fatalf("poll: {}", Error::FromErrno("poll", errno));
    }
    if (fds[0].revents & POLLIN) Drain(wake.get());
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (!(fds[i + 1].revents & POLLIN)) continue;
      // Emptied before the handler runs, so a ring during the handler counts anew and brings
      // another run.
      Drain(watched[i]->fd.get());
      // Checked again because an earlier handler of this round may have destroyed the doorbell.
      if (!watched[i]->gone.load()) watched[i]->task();
    }
  }
}

// ---------------------------------------------------------------------------

struct SimLoop::State {
  // Far from zero, so that a time before the start is still a time.
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  std::mutex mu;  // guards posts: a test's other threads may post
  std::deque<Task> posts;
  std::vector<std::shared_ptr<Bell>> bells;
  TimerQueue timers;
};

SimLoop::SimLoop() : state_(std::make_unique<State>()) {}
SimLoop::~SimLoop() = default;

Clock::time_point SimLoop::Now() const {
  return state_->now;
}

void SimLoop::Post(Task task) {
  std::lock_guard lock(state_->mu);
  state_->posts.push_back(std::move(task));
}

std::uint64_t SimLoop::At(Clock::time_point when, Task task) {
  return state_->timers.Add(when, std::move(task));
}

void SimLoop::Cancel(std::uint64_t id) {
  state_->timers.Cancel(id);
}

void SimLoop::Offload(Task job, Task done) {
  Post([this, job = std::move(job), done = std::move(done)]() mutable {
    job();
    Post(std::move(done));
  });
}

std::unique_ptr<EventLoop::Doorbell> SimLoop::NewDoorbell(Task on_ring) {
  auto bell = std::make_shared<Bell>();
  bell->task = std::move(on_ring);
  state_->bells.push_back(bell);
  Bell* raw = bell.get();
  return std::make_unique<BellHandle>(bell, [raw] { raw->rung.store(true); });
}

// Runs at most one handler, by rank: a post, then a rung bell, then a timer. Time can move only
// when the first two have nothing to run.
bool SimLoop::RunOne(Clock::time_point end) {
  Task task;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->posts.empty()) {
      task = std::move(state_->posts.front());
      state_->posts.pop_front();
    }
  }
  if (task) {
    task();
    return true;
  }
  std::erase_if(state_->bells, [](const auto& b) { return b->gone.load(); });
  // Walks a copy, so that `b` stays valid if the handler creates a doorbell and the original
  // vector grows.
  for (const auto& b : std::vector(state_->bells)) {
    if (b->rung.exchange(false) && !b->gone.load()) {
      b->task();
      return true;
    }
  }
  if (!state_->timers.Due(end)) return false;
  Clock::time_point at;
  task = state_->timers.Take(&at);
  // The clock never goes back: a timer set for second 5 when it is already second 7 runs at 7.
  if (at > state_->now) state_->now = at;
  task();
  return true;
}

void SimLoop::RunFor(Clock::duration d) {
  const auto end = state_->now + d;
  while (RunOne(end)) {
  }
  // With `d` of 10 s and a last timer at 4 s, the clock stops at 4 and then moves on to 10. The
  // test matters when a handler has itself advanced the loop past `end`.
  if (end > state_->now) state_->now = end;
}

bool SimLoop::RunUntil(const std::function<bool()>& done, Clock::duration limit) {
  const auto end = state_->now + limit;
  // Tested before the first handler too, so a condition that already holds runs nothing. On
  // success the clock stays where the last handler left it.
  while (!done()) {
    if (!RunOne(end)) {
      if (end > state_->now) state_->now = end;
      return done();
    }
  }
  return true;
}

void SimLoop::RunReady() {
  // Later timers are not due at the current time, so the clock stands still. A handler that posts
  // itself again each time would keep this loop going.
  while (RunOne(state_->now)) {
  }
}

}  // namespace kestrava
