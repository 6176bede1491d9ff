// The HTTPS transport: Boost.Beast over Asio's OpenSSL stream, one C++20
// coroutine per connection. The listener accepts here; the TLS context
// (https_tls), the connection limits (https_connections) and the session that
// reads requests and writes replies (https_session) sit beside it. Only these
// files include Beast: it is slow to compile and heavy on memory, so
// everything else stays plain, and the requests are handled by the router
// with no Beast in sight.
//
// Threads: the service's loop (service/loop.h) runs the connections'
// coroutines on its I/O threads, each connection on its own strand, its
// handlers included. A handler awaits the rotator core (a sensor conversion,
// a soft stop) without holding an I/O thread.
//
// Limits: at most 12 connections per client and 256 in all (see
// Connections); the time and size limits of one connection are the
// session's. While nothing is connected no timer runs, but for the one that
// gives memory back a few seconds after a burst of connections.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "platform/log.h"
#include "platform/repeat_fold.h"
#include "service/loop.h"
#include "web/http.h"
#include "web/https_connections.h"
#include "web/https_session.h"
#include "web/https_tls.h"
#include "service/listen.h"

namespace kestrava::web {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using https::kAwait;
using https::Shared;

// Lines that clients can make the service repeat at will: at most one of a
// kind a second, then how many more there were. Never destroyed: connections
// may log until the process ends.
RepeatFold& AcceptErrors() {
  static auto* limited = new RepeatFold(RepeatFold::OncePerSecond("http: Accept error"));
  return *limited;
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

asio::awaitable<void> AcceptLoop(Shared& sh, tcp::acceptor& acceptor, Error& result) {
  auto ex = acceptor.get_executor();
  auto backoff = 0ms;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), kAwait);
    if (ec) {
      if (!IsTemporaryAcceptError(ec)) {
        result = Error("accept tcp: " + ec.message());
        co_return;
      }
      // Out of descriptors or the like: wait a little, as the others end.
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      AcceptErrors().Printf("http: Accept error: {}; retrying in {}ms", ec.message(),
                            backoff.count());
      asio::steady_timer timer(ex, backoff);
      co_await timer.async_wait(kAwait);
      continue;
    }
    backoff = 0ms;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    auto conn_ex = socket.get_executor();
    auto conn = sh.connections.Admit(ClientGroup(peer.address().to_string()), conn_ex);
    if (!conn) continue;  // the socket closes here
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(conn_ex, https::Session(sh, std::move(socket), peer, std::move(conn)),
                   asio::detached);
  }
}

}  // namespace

Error StartTLS(service::Loop& loop, const std::string& addr, const std::string& cert_file,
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
  auto* result = new Error;
  asio::co_spawn(ioc, AcceptLoop(*shared, *listener, *result),
                 [&loop, listener, result](std::exception_ptr p) {
                   if (p && !*result) *result = Error("accept tcp: unexpected failure");
                   listener->close();
                   loop.Fail(*result);
                 });
  return {};
}

Error ServeTLS(const std::string& addr, const std::string& cert_file, const std::string& key_file,
               const Router& router, const ServeLimits& limits) {
  // Its own loop. Nothing serves on it until StartTLS has succeeded, so a
  // start failure frees it; from then on it is kept for the process's life
  // like everything serving uses.
  auto loop = std::make_unique<service::Loop>();
  if (Error e = StartTLS(*loop, addr, cert_file, key_file, router, limits)) return e;
  return loop.release()->Run();
}

}  // namespace kestrava::web
