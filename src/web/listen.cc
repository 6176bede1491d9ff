/*
 * Turns a "host:port" string into a bound, listening TCP socket in the caller's acceptor. The
 * address is split first; an empty host then means every interface, while a named one is resolved
 * and its first address taken. Both paths leave an open acceptor and an endpoint of the same
 * protocol for the shared bind and listen steps. Each failure returns an error naming the address
 * and the step.
 */
#include "web/listen.h"

#include <boost/asio/ip/v6_only.hpp>
#include <cstdlib>

namespace kestrava::web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HostPort {
  std::string host, port;
};

// Splits at the last colon, so "[::1]:8443" gives host "::1" and port "8443", while a bare
// "::1:8443" is refused because its remaining host "::1" still holds colons.
bool SplitHostPort(const std::string& addr, HostPort& hp) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  hp.host = addr.substr(0, colon);
  hp.port = addr.substr(colon + 1);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs brackets
  }
  // Port 0 lets the system pick a free port at bind.
  if (hp.port.empty()) hp.port = "0";
  return true;
}

}  // namespace

Error Listen(const std::string& addr, tcp::acceptor& acceptor) {
  const std::string what = "listen tcp " + addr;
  HostPort hp;
  if (!SplitHostPort(addr, hp)) return Error(what + ": missing port in address");
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (hp.host.empty()) {
    unsigned long port = 0;
    char* end = nullptr;
    port = std::strtoul(hp.port.c_str(), &end, 10);
    // "https" stops the parse at its first letter and 70000 exceeds the range, so both go to the
    // resolver.
    if (*end != '\0' || port > 65535) {
      // A service name such as "https".
      tcp::resolver resolver(acceptor.get_executor());
      auto results = resolver.resolve(tcp::v4(), "0.0.0.0", hp.port, ec);
      if (ec || results.empty()) return Error(what + ": unknown port");
      port = results.begin()->endpoint().port();
    }
    // One dual-stack socket for every interface; IPv4 alone where the
    // machine has no IPv6.
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // IPv6 may have opened and only the dual-stack option failed; an acceptor still open could
      // not be opened again for IPv4.
      if (acceptor.is_open()) acceptor.close();
      ec.clear();
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    tcp::resolver resolver(acceptor.get_executor());
    auto results = resolver.resolve(hp.host, hp.port, ec);
    if (ec || results.empty()) {
      return Error(what + ": lookup " + hp.host + ": " + (ec ? ec.message() : "no address"));
    }
    ep = results.begin()->endpoint();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Error(what + ": socket: " + ec.message());
  // Has to precede bind, so that a restart can take the port while old connections linger in
  // TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Error(what + ": bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(what + ": listen: " + ec.message());
  return {};
}

}  // namespace kestrava::web
