// Running the service's coroutine handlers in a test: on an I/O context of
// the test's own, on the test's thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

#include "web/http.h"

namespace kestrava::web {

// Starts `h` for `r` on `ioc`, writing into `w`; `finished` becomes true
// once it has ended. An exception it throws comes out of the run of `ioc`
// that ends it. `h`, `w` and `r` must outlive it.
inline void Spawn(boost::asio::io_context& ioc, const Handler& h, ReplyWriter& w, const Request& r,
                  bool& finished) {
  boost::asio::co_spawn(ioc, h(w, r), [&finished](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
}

// The reply of a handler that waits for nothing outside its context.
inline ReplyWriter RunHandler(const Handler& h, const Request& r) {
  boost::asio::io_context ioc;
  ReplyWriter w;
  bool finished = false;
  Spawn(ioc, h, w, r, finished);
  ioc.run();
  return w;
}

// The router's reply, as the transport gets it.
inline ReplyWriter ServeRequest(const Router& router, const Request& r) {
  return RunHandler([&router](ReplyWriter& w, const Request& req) { return router.Serve(w, req); },
                    r);
}

}  // namespace kestrava::web
