/*
 * Turns a "host:port" text into a listening socket and runs the accept loop on it. Listen splits
 * the text, finds port and host, then opens, binds and listens in that order. AcceptLoop puts each
 * accepted socket on a strand of its own, asks Places for a place under the client's ClientGroup,
 * and hands socket and place to door.open or lets the socket close. Failures that pass are waited
 * out with a growing pause; others end the coroutine.
 */
#include "service/listen.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/hosts.h"
#include "platform/log.h"
#include "platform/repeat_fold.h"

namespace kestrava::service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HostPort {
  std::string host, port;
};

// Splits at the last colon, so "[::1]:80" gives host "::1" and port "80", and ":80" gives an empty
// host. Without brackets "::1:80" is refused, since its host part "::1" still holds a colon.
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
  // Port 0 lets the kernel pick a free port.
  if (hp.port.empty()) hp.port = "0";
  return true;
}

// A port number, or a service name from /etc/services.
std::optional<unsigned short> PortOf(const std::string& text) {
  unsigned long port = 0;
  char* end = nullptr;
  port = std::strtoul(text.c_str(), &end, 10);
  // The end check sends text such as "80x" on to the service names; a number above 65535 goes
  // there too.
  if (!text.empty() && *end == '\0' && port <= 65535) return static_cast<unsigned short>(port);
  return LookupTcpService(text);
}

}  // namespace

Error Listen(const std::string& addr, tcp::acceptor& acceptor) {
  const std::string what = "listen tcp " + addr;
  HostPort hp;
  if (!SplitHostPort(addr, hp)) return Error(what + ": missing port in address");
  const std::optional<unsigned short> port = PortOf(hp.port);
  if (!port) return Error(what + ": unknown port");
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (hp.host.empty()) {
    // One dual-stack socket for every interface; IPv4 alone where the
    // machine has no IPv6.
    ep = tcp::endpoint(tcp::v6(), *port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // open fails on an acceptor that is already open, so a socket whose option failed is closed
      // before IPv4 is tried.
      if (acceptor.is_open()) acceptor.close();
      ec.clear();
      ep = tcp::endpoint(tcp::v4(), *port);
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    // A numeric address, else the first address /etc/hosts gives the name.
    asio::ip::address ip = asio::ip::make_address(hp.host, ec);
    if (ec) {
      ec.clear();
      bool found = false;
      for (const std::string& text : LookupHost(hp.host)) {
        ip = asio::ip::make_address(text, ec);
        if (!ec) {
          found = true;
          break;
        }
        ec.clear();
      }
      if (!found) return Error(what + ": lookup " + hp.host + ": no such host");
    }
    ep = tcp::endpoint(ip, *port);
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Error(what + ": socket: " + ec.message());
  // Lets a restarted service bind its port while old connections still linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return Error(what + ": bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(what + ": listen: " + ec.message());
  return {};
}

std::string ClientGroup(const asio::ip::address& addr) {
  // Comes first because a mapped address begins with eight zero bytes: cut to a /64, the IPv4
  // clients of a dual-stack socket would all count as "::/64".
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  if (addr.is_v4()) return addr.to_string();
  auto bytes = addr.to_v6().to_bytes();
  // Clears the host half: 2001:db8:0:1:a::5 becomes "2001:db8:0:1::/64". The address is rebuilt
  // without its scope id, so link-local clients on different interfaces share a group.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::make_address_v6(bytes).to_string() + "/64";
}

namespace {

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

}  // namespace

// acceptor and places are held by reference across suspensions, so both must outlive the
// coroutine; door is kept by value in its frame.
asio::awaitable<Error> AcceptLoop(tcp::acceptor& acceptor, Places& places, Door door) {
  using namespace std::chrono_literals;
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  // Lines that clients can make the service repeat at will.
  RepeatFold accept_errors(RepeatFold::OncePerSecond(door.name + ": Accept error"));
  RepeatFold refusals(RepeatFold::OncePerSecond(door.name + ": Verbindung abgewiesen"));
  RepeatFold made_room(RepeatFold::OncePerSecond(door.name + ": Verbindung geschlossen"));
  auto ex = acceptor.get_executor();
  auto backoff = 0ms;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return Error();
      if (!IsTemporaryAcceptError(ec)) co_return Error("accept tcp: " + ec.message());
      // Out of descriptors or the like: wait a little, as others end.
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      accept_errors.Printf("{}: Accept error: {}; retrying in {}ms", door.name, ec.message(),
                           backoff.count());
      asio::steady_timer timer(ex, backoff);
      co_await timer.async_wait(kAwait);
      continue;
    }
    backoff = 0ms;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    Places::Admission a = places.Admit(ClientGroup(peer.address()), door.first,
                                       socket.native_handle(), socket.get_executor());
    if (!a.place) {
      if (door.log_refusals) {
        // own is also set when the address has reached its fair share, so the count shown can be
        // below per_address.
        if (a.own) {
          refusals.Printf(
              "🚫 {}: Verbindung von {} abgewiesen – alle {} Verbindungen dieser "
              "Adresse sind in Gebrauch",
              door.name, peer.address().to_string(), places.CountOf(ClientGroup(peer.address())));
        } else {
          refusals.Printf(
              "🚫 {}: Verbindung von {} abgewiesen – alle {} Verbindungen sind in "
              "Gebrauch",
              door.name, peer.address().to_string(), places.Count());
        }
      }
      continue;  // the socket closes here
    }
    if (door.log_refusals && a.made_room_from) {
      made_room.Printf("🚪 {}: eine Verbindung von {} geschlossen, um Platz für {} zu machen",
                       door.name, *a.made_room_from, peer.address().to_string());
    }
    // peer lives only for this round of the loop, so a session that outlasts the call needs its
    // own copy.
    door.open(std::move(socket), peer, std::move(a.place));
  }
}

}  // namespace kestrava::service
