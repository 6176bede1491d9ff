// Serving a TCP port for a station program's protocol: the listener, and per
// connection a session coroutine, under the same per-address limits as the
// rotctld port (service/places.h: at most a few connections from one
// address, 32 in all; one that spoke within 10 s never gives way). The one
// call the front ends make; the accept loop behind it is the service's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "platform/error.h"
#include "service/io_threads.h"

namespace kestrava::station {

// A connection's session: runs until the connection ends (or its socket is
// closed under it to make room for another), calling `heard`
// whenever its client sent something (so that it is not taken for idle).
using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket& socket,
                                                           std::function<void()> heard)>;

// Listens on addr ("host:port") and runs `session` for each connection
// admitted, at most `per_client` at once from one address; `name` names the
// port in the log's refusal lines. Returns the listen error, if any, before
// serving starts.
Error ServeTcp(service::IoThreads& loop, const std::string& addr, const std::string& name,
               int per_client, Session session);

}  // namespace kestrava::station
