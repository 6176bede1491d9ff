// One thread of events, as a small daemon's main loop: whatever is handed to
// it runs on its thread, one handler at a time and each to its end. Handlers
// never block; what must wait (a conversion, a ramp step, a timeout) comes
// back as a timer. The rotator core is built on it. Two loops exist: one on
// a thread of its own with the monotonic clock (the program), one on
// simulated time that a test advances (hours of motion in milliseconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrava {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  // Rung from any thread, a signal handler's and a real-time thread's
  // included: it takes no lock and never blocks. The loop then runs the
  // doorbell's handler once, however often it was rung meanwhile.
  class Doorbell {
   public:
    virtual ~Doorbell() = default;
    virtual void Ring() noexcept = 0;
  };

  virtual ~EventLoop() = default;

  // The loop's time: the monotonic clock, or the simulated one.
  virtual Clock::time_point Now() const = 0;
  // From any thread: runs `task` on the loop, after the tasks posted before.
  // Dropped once the loop has ended.
  virtual void Post(Task task) = 0;
  // On the loop only: runs `task` at `when` (at once if past). Never 0.
  virtual std::uint64_t At(Clock::time_point when, Task task) = 0;
  // On the loop only: a timer that has not run yet never runs. Unknown or
  // spent ids are ignored.
  virtual void Cancel(std::uint64_t id) = 0;
  // Before the loop runs the doorbell's tasks, or on the loop.
  virtual std::unique_ptr<Doorbell> NewDoorbell(Task on_ring) = 0;
  // True on the loop's own thread (while it runs a handler).
  virtual bool OnLoop() const = 0;
  // On the loop only: runs `job`, which may block (a durable save, a child
  // process), away from the loop on its worker, after the jobs handed over
  // before; then `done` runs on the loop as an event of its own. A `done`
  // due once the loop has ended is dropped.
  virtual void Offload(Task job, Task done) = 0;

  // The same with the job's result handed to `done`.
  template <typename T>
  void Offload(std::function<T()> job, std::function<void(T)> done) {
    auto result = std::make_shared<T>();
    Offload([result, job = std::move(job)] { *result = job(); },
            [result, done = std::move(done)] { done(std::move(*result)); });
  }
};

// A one-shot timer of a loop user, used on the loop only. Starting it again
// replaces the pending run; destroying it cancels.
class Timer {
 public:
  explicit Timer(EventLoop& loop) : loop_(loop) {}
  ~Timer() { Cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void After(EventLoop::Clock::duration delay, EventLoop::Task task);
  void Cancel();
  bool Pending() const { return id_ != 0; }

 private:
  EventLoop& loop_;
  std::uint64_t id_ = 0;
};

// The program's loop: a thread of its own that sleeps in poll() until the
// next timer, a post or a doorbell, and a Worker for what it offloads. Stop
// (and the destructor) end it; tasks still queued then are dropped, jobs
// offloaded still run.
class ThreadLoop final : public EventLoop {
 public:
  // `realtime_priority` above 0: the thread asks for SCHED_FIFO at that
  // priority where the process may have it (see PreferRealtime), so that
  // its events are not held up by busy ordinary threads.
  explicit ThreadLoop(int realtime_priority = 0);
  ~ThreadLoop() override;

  Clock::time_point Now() const override { return Clock::now(); }
  void Post(Task task) override;
  std::uint64_t At(Clock::time_point when, Task task) override;
  void Cancel(std::uint64_t id) override;
  std::unique_ptr<Doorbell> NewDoorbell(Task on_ring) override;
  bool OnLoop() const override;
  void Offload(Task job, Task done) override;
  using EventLoop::Offload;

  // Ends the thread after the handler under way, then waits for the jobs
  // offloaded so far; never from the loop.
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Simulated time for tests: nothing runs until the test advances the clock,
// and then everything due runs on the test's thread, in time order (posts
// first, in order; timers due at the same moment in the order they were
// set). An offloaded job runs as a post of its own, at no simulated cost,
// and posts its `done`.
class SimLoop final : public EventLoop {
 public:
  SimLoop();
  ~SimLoop() override;

  Clock::time_point Now() const override;
  void Post(Task task) override;
  std::uint64_t At(Clock::time_point when, Task task) override;
  void Cancel(std::uint64_t id) override;
  std::unique_ptr<Doorbell> NewDoorbell(Task on_ring) override;
  bool OnLoop() const override { return true; }
  void Offload(Task job, Task done) override;
  using EventLoop::Offload;

  // Runs everything due up to now + `d` and leaves the clock there.
  void RunFor(Clock::duration d);
  // Runs until `done` holds (tested after each handler) or `limit` has
  // passed; true when it held.
  bool RunUntil(const std::function<bool()>& done, Clock::duration limit);
  // Runs the posts and timers due now, and the doorbells rung.
  void RunReady();

  struct State;

 private:
  // One handler due at or before `end`; false when none is.
  bool RunOne(Clock::time_point end);

  std::unique_ptr<State> state_;
};

}  // namespace kestrava
