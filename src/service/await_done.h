// Awaiting, from a front end's coroutine, an operation that ends by calling
// its `done` on another thread: the rotator core's, or the password worker's.
// The core takes a command from any thread and runs its `done` on the core's
// own thread once the command has been taken; the result is handed back to
// the awaiting coroutine's executor (a connection's strand), which resumes
// there. While it waits, the coroutine holds no thread, and its executor
// counts the call as outstanding work, so the I/O context does not run out
// of work meanwhile.
//
// A `done` the core drops without calling (it takes no commands once
// closed) ends the waiting coroutine: its frames unwind on its own
// executor, as Asio unwinds any coroutine whose handler is dropped.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace kestrava::service {

namespace await_done {

// The awaiting coroutine's handler and its executor, which counts the call
// as outstanding work until the handler has gone. Members go in reverse
// order: a handler dropped uncalled posts the coroutine's unwinding while
// the work is still counted.
template <class Executor, class Handler>
struct Waiter {
  Executor ex;
  Handler handler;
};

}  // namespace await_done

// `op(done)` starts a core operation whose result of type T arrives through
// `done` (rotator::Done<T>), on any thread; the awaiting coroutine gets it
// on its own executor. Usage:
//   auto s = co_await AwaitDone<rotator::AngleStatus>(
//       [&core](auto done) { core.Status(std::move(done)); });
template <class T, class Op>
boost::asio::awaitable<T> AwaitDone(Op op) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [](auto handler, Op op) {
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        // `done` is a std::function, which copies; the handler only moves.
        auto waiter = std::make_shared<await_done::Waiter<decltype(ex), decltype(handler)>>(
            await_done::Waiter<decltype(ex), decltype(handler)>{ex, std::move(handler)});
        op(std::function<void(T)>([waiter = std::move(waiter)](T result) mutable {
          auto ex = waiter->ex;
          asio::post(ex, [waiter = std::move(waiter), result = std::move(result)]() mutable {
            std::move(waiter->handler)(std::move(result));
          });
        }));
      },
      asio::use_awaitable, std::move(op));
}

}  // namespace kestrava::service
