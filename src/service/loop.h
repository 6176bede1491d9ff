// The service's event loop, shared by its front ends (HTTPS, and any other
// network protocol): one Asio io_context run by a few I/O threads, and the
// worker pool their handlers run on. A front end puts its listener on the
// loop before Run; the first front end that fails ends the loop with its
// error.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <mutex>

#include "platform/error.h"
#include "service/worker_pool.h"

namespace kestrava::service {

class Loop {
 public:
  // `max_workers`: threads that run handlers, grown on demand.
  explicit Loop(std::size_t max_workers = 64);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& Context() { return ioc_; }
  WorkerPool& Pool() { return pool_; }

  // Runs the loop on up to four I/O threads (one per core) until a front
  // end fails; returns that failure.
  Error Run();
  // Ends Run with `err`; the first call's error is the one returned.
  void Fail(const Error& err);

 private:
  boost::asio::io_context ioc_;
  // After the context: it goes first, and a job that ends while it does may
  // still hand its result to the context.
  WorkerPool pool_;
  std::mutex mu_;
  bool failed_ = false;
  Error result_;
};

}  // namespace kestrava::service
