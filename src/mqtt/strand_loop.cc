/*
 * Runs tasks, timers and doorbells on one asio strand, so none of them overlap. Pending timers sit
 * in a map by id that has no lock, so At and Cancel belong on the strand. Offload runs its job on
 * the worker and brings the completion back through Post.
 */
#include "mqtt/strand_loop.h"

#include <atomic>
#include <boost/asio/post.hpp>

namespace kestrava::mqtt {

namespace asio = boost::asio;

StrandLoop::~StrandLoop() {
  for (auto& [id, t] : timers_) t->cancel();
}

void StrandLoop::Post(Task task) {
  asio::post(strand_, std::move(task));
}

std::uint64_t StrandLoop::At(Clock::time_point when, Task task) {
  const std::uint64_t id = next_++;
  auto& t = timers_[id] = std::make_unique<asio::steady_timer>(strand_, when);
  t->async_wait([this, id, task = std::move(task)](boost::system::error_code ec) {
    if (ec) return;
    // Erased first, so a Cancel of this id from within the task finds nothing.
    timers_.erase(id);
    task();
  });
  return id;
}

void StrandLoop::Cancel(std::uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // Its wait completes with an error, which runs nothing.
  timers_.erase(it);
}

void StrandLoop::Offload(Task job, Task done) {
  worker_.Post([this, job = std::move(job), done = std::move(done)]() mutable {
    job();
    Post(std::move(done));
  });
}

namespace {

class StrandDoorbell final : public EventLoop::Doorbell {
 public:
  StrandDoorbell(StrandLoop& loop, EventLoop::Task on_ring)
      : loop_(loop), on_ring_(std::move(on_ring)) {}
  void Ring() noexcept override {
    // Rings fold while a run is pending: three quick ones post one run.
    if (rung_.exchange(true)) return;
    loop_.Post([this] {
      // Cleared before the callback, so a ring during it posts another run.
      rung_ = false;
      on_ring_();
    });
  }

 private:
  StrandLoop& loop_;
  EventLoop::Task on_ring_;
  std::atomic<bool> rung_{false};
};

}  // namespace

std::unique_ptr<EventLoop::Doorbell> StrandLoop::NewDoorbell(Task on_ring) {
  return std::make_unique<StrandDoorbell>(*this, std::move(on_ring));
}

}  // namespace kestrava::mqtt
