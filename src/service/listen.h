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

// The client a connection counts against in a front end's per-client
// limit, as text: an IPv4 address itself, also when it comes IPv4-mapped
// ("::ffff:a.b.c.d" gives "a.b.c.d"); any other IPv6 address by its /64
// network ("2001:db8::1" gives "2001:db8::/64"), since one host commonly
// holds a whole /64.
std::string ClientGroup(const boost::asio::ip::address& addr);

}  // namespace kestrava::service
