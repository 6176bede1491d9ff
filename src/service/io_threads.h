// The service's I/O threads (IoThreads), shared by its front ends (HTTPS,
// and any other network protocol): one Asio io_context run by a few
// threads; the rotator's control loop is another loop, of its own. Handlers
// never block them: what waits for the rotator core is awaited
// (service/await_done.h). A front end puts its listener on the I/O threads
// before Run; the first front end that fails ends them with its error.
#pragma once

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "platform/error.h"

namespace kestrava::service {

class IoThreads {
 public:
  IoThreads() = default;
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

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
