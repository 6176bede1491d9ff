// One HTTPS connection: the TLS handshake, then requests read one after the
// other (keep-alive, pipelined bytes kept), each handed to the router on the
// connection's strand and its reply written back. Boost.Beast lives here and
// in the listener only.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "web/http.h"
#include "web/https_connections.h"

namespace kestrava::web::https {

// Awaited operations give their error as a value instead of throwing it.
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// What the listener and all its sessions share.
struct Shared {
  Shared(const Router& router, const ServeLimits& limits, boost::asio::ssl::context ctx,
         boost::asio::any_io_executor loop)
      : router(router),
        limits(limits),
        ctx(std::move(ctx)),
        connections(this->limits, std::move(loop)) {}
  const Router& router;
  const ServeLimits limits;
  boost::asio::ssl::context ctx;
  Connections connections;
};

// Serves the connection `conn` admitted for `socket` until it ends; runs on
// the connection's strand.
boost::asio::awaitable<void> Session(Shared& sh, boost::asio::ip::tcp::socket socket,
                                     boost::asio::ip::tcp::endpoint peer,
                                     std::shared_ptr<Connections::Conn> conn);

}  // namespace kestrava::web::https
