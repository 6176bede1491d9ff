// Opening a listening TCP socket from the "host:port" text of the options,
// shared by the service's front ends. Plain Asio, no Beast.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "platform/error.h"

namespace kestrava::service {

// Opens `acceptor` listening on addr ("host:port"; an empty host is every
// interface, IPv4 and IPv6 on one socket where the machine has IPv6; the
// port may be a service name). Errors read "listen tcp <addr>: ...".
Error Listen(const std::string& addr, boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace kestrava::service
