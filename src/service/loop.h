// The service's event loop, shared by its front ends (HTTPS, and any other
// network protocol): one Asio io_context run by a few I/O threads. Handlers
// never block them: what waits for the rotator core is awaited
// (service/await_done.h). A front end puts its listener on the loop before
// Run; the first front end that fails ends the loop with its error.
#pragma once

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "platform/error.h"

namespace kestrava::service {

class Loop {
 public:
  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& Context() { return ioc_; }

  // Runs the loop on up to four I/O threads (one per core) until a front
  // end fails; returns that failure.
  Error Run();
  // Ends Run with `err`; the first call's error is the one returned.
  void Fail(const Error& err);

 private:
  boost::asio::io_context ioc_;
  std::mutex mu_;
  bool failed_ = false;
  Error result_;
};

}  // namespace kestrava::service
