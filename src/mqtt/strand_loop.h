// The event-loop interface over an Asio strand, so that helpers written for
// a loop (the log's repeat folding) serve a front end that lives on the
// service's I/O loop. Everything runs on the strand; the clock is the
// monotonic one.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <memory>

#include "platform/event_loop.h"
#include "platform/worker.h"

namespace kestrava::mqtt {

class StrandLoop final : public EventLoop {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  explicit StrandLoop(Strand strand) : strand_(std::move(strand)) {}
  ~StrandLoop() override;

  Clock::time_point Now() const override { return Clock::now(); }
  void Post(Task task) override;
  std::uint64_t At(Clock::time_point when, Task task) override;
  void Cancel(std::uint64_t id) override;
  std::unique_ptr<Doorbell> NewDoorbell(Task on_ring) override;
  bool OnLoop() const override { return strand_.running_in_this_thread(); }
  // The front end has no blocking work; should a helper hand it some, it
  // runs on a worker of its own and reports back on the strand.
  void Offload(Task job, Task done) override;

 private:
  Strand strand_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::unique_ptr<boost::asio::steady_timer>> timers_;
  Worker worker_;  // declared last: closed first, while the strand's state still stands
};

}  // namespace kestrava::mqtt
