// The HTTPS transport: Boost.Beast over Asio's OpenSSL stream, one C++20
// coroutine per connection. The listener accepts here; the TLS context
// (https_tls), the connection limits (https_connections) and the session that
// reads requests and writes replies (https_session) sit beside it. Only these
// files include Beast: it is slow to compile and heavy on memory, so
// everything else stays plain, and the requests are handled by the router
// with no Beast in sight.
//
// Threads: the service's loop (service/io_threads.h) runs the connections'
// coroutines on its I/O threads, each connection on its own strand, its
// handlers included. A handler awaits the rotator core (a sensor conversion,
// a soft stop) without holding an I/O thread.
//
// Limits: at most 12 connections per client and 256 in all, admitted by
// the service's accept loop (service/listen.h, service/places.h); the time and size limits of one
// connection are the session's. While nothing is connected no timer runs, but for the one that
// gives memory back a few seconds after a burst of connections.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "service/io_threads.h"
#include "service/listen.h"
#include "web/http.h"
#include "web/https_connections.h"
#include "web/https_session.h"
#include "web/https_tls.h"

namespace kestrava::web {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using https::Shared;

asio::awaitable<Error> Serve(Shared& sh, tcp::acceptor& acceptor) {
  service::Door door{
      .name = "http",
      .first = service::Activity::Opening,
      .open =
          [&sh](tcp::socket socket, const tcp::endpoint& peer,
                std::shared_ptr<service::Place> place) {
            boost::system::error_code ec;
            socket.set_option(tcp::no_delay(true), ec);
            auto ex = socket.get_executor();
            asio::co_spawn(ex,
                           https::Session(sh, std::move(socket), peer,
                                          sh.connections.Opened(std::move(place))),
                           asio::detached);
          },
  };
  co_return co_await service::AcceptLoop(acceptor, sh.connections.places(), std::move(door));
}

}  // namespace

Error StartTLS(service::IoThreads& loop, const std::string& addr, const std::string& cert_file,
               const std::string& key_file, const Router& router, const ServeLimits& limits) {
  asio::io_context& ioc = loop.Context();
  // Everything lives on the heap and is given up only when serving started:
  // once connections exist, a handler may still await the core when serving
  // ends, and the process ends soon after anyway.
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  if (Error e = service::Listen(addr.empty() ? std::string(":443") : addr, *acceptor)) return e;

  ssl::context ctx(ssl::context::tls_server);
  if (Error e = https::SetUpServerContext(ctx, cert_file, key_file)) return e;

  auto* shared = new Shared(router, limits, std::move(ctx), ioc.get_executor());
  auto* listener = acceptor.release();
  asio::co_spawn(ioc, Serve(*shared, *listener),
                 [&loop, listener](std::exception_ptr p, Error result) {
                   if (p && !result) result = Error("accept tcp: unexpected failure");
                   listener->close();
                   loop.Fail(result);
                 });
  return {};
}

Error ServeTLS(const std::string& addr, const std::string& cert_file, const std::string& key_file,
               const Router& router, const ServeLimits& limits) {
  // Its own loop. Nothing serves on it until StartTLS has succeeded, so a
  // start failure frees it; from then on it is kept for the process's life
  // like everything serving uses.
  auto loop = std::make_unique<service::IoThreads>();
  if (Error e = StartTLS(*loop, addr, cert_file, key_file, router, limits)) return e;
  return loop.release()->Run();
}

}  // namespace kestrava::web
