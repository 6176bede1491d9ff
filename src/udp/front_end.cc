#include "udp/front_end.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "platform/hosts.h"
#include "platform/interfaces.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/repeat_fold.h"
#include "rotator/rotator.h"
#include "station/request.h"
#include "udp/allow.h"
#include "udp/messages.h"

namespace kestrava::udp {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// No message of these protocols comes near this; a longer datagram is
// dropped unread.
constexpr std::size_t kMaxDatagram = 1024;
// Heading reports: every second while the mast turns, else when it changed
// or this long after the last one; to loggers heard within kPeerLife.
constexpr auto kHeadingQuiet = 10s;
constexpr auto kPeerLife = 10min;
constexpr std::size_t kMaxPeers = 8;
// How long a list of the local networks holds before a refused sender
// makes it read again (an address that DHCP gave meanwhile).
constexpr auto kNetworksFresh = 10s;

// Who may send, shared by the ports; touched on their one strand only.
struct Gate {
  std::string configured;  // empty: the local networks
  AllowList allow;
  std::chrono::steady_clock::time_point read_at{};
  RepeatFold refused{RepeatFold::OncePerSecond("UDP-Nachrichten abgelehnt")};

  bool Allows(const asio::ip::address& a) {
    if (allow.Allows(a)) return true;
    if (!configured.empty() || std::chrono::steady_clock::now() - read_at < kNetworksFresh)
      return false;
    allow = AllowList::Of(LocalNetworks());
    read_at = std::chrono::steady_clock::now();
    return allow.Allows(a);
  }
};

struct Port {
  Port(asio::any_io_executor ex, rotator::Rotator& c, std::shared_ptr<Gate> g)
      : socket(ex), rotator(c), gate(std::move(g)) {}
  udp::socket socket;
  rotator::Rotator& rotator;
  std::shared_ptr<Gate> gate;
  std::string name;  // for the log
  unsigned short heading_port = kN1mmHeadingPort;
  // Motion requests wait here while one is with the core: only the newest
  // counts, so a flood of positions costs the core one at a time and never
  // holds the socket. STOP and AZ? do not wait.
  std::optional<station::Request> pending;
  bool carrying = false;
  // N1MM: the loggers to report the heading to, and the rotor name each used.
  std::map<asio::ip::address, std::pair<std::string, std::chrono::steady_clock::time_point>> peers;
};

// An address as the log shows it: an IPv4 sender as such, also when it
// came IPv4-mapped through a dual-stack socket.
std::string Shown(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

Error Bind(udp::socket& socket, const std::string& addr) {
  const std::string what = "listen udp " + addr;
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error(what + ": missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port > 65535) return Error(what + ": unknown port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  udp::endpoint ep;
  if (host.empty()) {
    ep = udp::endpoint(udp::v6(), static_cast<unsigned short>(port));
    socket.open(udp::v6(), ec);
    if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      if (socket.is_open()) socket.close();
      ec.clear();
      ep = udp::endpoint(udp::v4(), static_cast<unsigned short>(port));
      socket.open(udp::v4(), ec);
    }
  } else {
    asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) {
      ec.clear();
      bool found = false;
      for (const std::string& text : LookupHost(host)) {
        ip = asio::ip::make_address(text, ec);
        if (!ec) {
          found = true;
          break;
        }
        ec.clear();
      }
      if (!found) return Error(what + ": lookup " + host + ": no such host");
    }
    ep = udp::endpoint(ip, static_cast<unsigned short>(port));
    socket.open(ep.protocol(), ec);
  }
  if (ec) return Error(what + ": socket: " + ec.message());
  socket.bind(ep, ec);
  if (ec) return Error(what + ": bind: " + ec.message());
  return {};
}

asio::awaitable<void> Send(Port& p, const std::string& bytes, udp::endpoint to) {
  // A datagram that cannot go (no route, a full buffer) is lost, as UDP is.
  co_await p.socket.async_send_to(asio::buffer(bytes), to, kAwait);
}

asio::awaitable<void> CarryPending(Port& p) {
  p.carrying = true;
  while (p.pending) {
    const station::Request next = *p.pending;
    p.pending.reset();
    co_await station::Perform(p.rotator, next);
  }
  p.carrying = false;
}

// Hands a request to the core without holding the socket: STOP at once
// (the motion requests waiting before it are dropped), a motion request
// after the one the core has, replacing any that waits.
void Dispatch(Port& p, const station::Request& request) {
  auto ex = p.socket.get_executor();
  if (request.op == station::Request::Op::kStop) {
    p.pending.reset();
    asio::co_spawn(
        ex,
        [&p, request]() -> asio::awaitable<void> { co_await station::Perform(p.rotator, request); },
        asio::detached);
    return;
  }
  p.pending = request;
  if (!p.carrying) asio::co_spawn(ex, CarryPending(p), asio::detached);
}

asio::awaitable<void> AnswerAzimuth(Port& p, udp::endpoint from) {
  station::Request pos;
  pos.op = station::Request::Op::kPosition;
  const station::Result r = co_await station::Perform(p.rotator, pos);
  if (r.outcome) co_return;  // nothing to tell
  const unsigned reply_port = p.socket.local_endpoint().port() + 1u;
  if (reply_port > 65535) co_return;  // there is no port + 1
  if (std::optional<std::string> reply = PstAzimuth(r.angle)) {
    co_await Send(p, *reply,
                  udp::endpoint(from.address(), static_cast<unsigned short>(reply_port)));
  }
}

void Pst(Port& p, std::string_view datagram, const udp::endpoint& from) {
  for (const Message& m : ReadPst(datagram)) {
    if (!m.query) {
      Dispatch(p, m.request);
      continue;
    }
    asio::co_spawn(p.socket.get_executor(), AnswerAzimuth(p, from), asio::detached);
  }
}

void N1mm(Port& p, std::string_view datagram, const udp::endpoint& from) {
  const std::optional<N1mmCommand> c = ReadN1mm(datagram);
  if (!c) return;
  const auto now = std::chrono::steady_clock::now();
  if (p.peers.size() < kMaxPeers || p.peers.contains(from.address()))
    p.peers[from.address()] = {c->rotor, now};
  Dispatch(p, c->request);
}

// Reports the heading to the loggers heard lately.
asio::awaitable<void> N1mmHeadings(Port& p) {
  asio::steady_timer timer(p.socket.get_executor());
  double last = NAN;
  auto last_at = std::chrono::steady_clock::time_point{};
  for (;;) {
    timer.expires_after(1s);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(p.peers, [now](const auto& kv) { return now - kv.second.second > kPeerLife; });
    if (p.peers.empty()) continue;
    const bool turning = p.rotator.Published().phase != rotator::Phase::Idle;
    station::Request pos;
    pos.op = station::Request::Op::kPosition;
    const station::Result r = co_await station::Perform(p.rotator, pos);
    if (r.outcome) continue;
    if (!turning && std::fabs(r.angle - last) < 0.05 && now - last_at < kHeadingQuiet) continue;
    last = r.angle;
    last_at = now;
    for (const auto& [addr, peer] : p.peers) {
      if (std::optional<std::string> heading = N1mmHeading(peer.first, r.angle))
        co_await Send(p, *heading, udp::endpoint(addr, p.heading_port));
    }
  }
}

asio::awaitable<void> Receive(Port& p, bool pst) {
  std::array<char, kMaxDatagram + 1> buf;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await p.socket.async_receive_from(asio::buffer(buf), from, kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // an ICMP error of an earlier reply, and the like
    if (!p.gate->Allows(from.address())) {
      p.gate->refused.Printf("⚠️ {}-Nachricht von {} abgelehnt (nicht in -udp-allow)", p.name,
                             Shown(from.address()));
      continue;
    }
    if (n > kMaxDatagram) continue;  // nobody's message
    const std::string datagram(buf.data(), n);
    if (pst) {
      Pst(p, datagram, from);
    } else {
      N1mm(p, datagram, from);
    }
  }
}

Error Open(asio::any_io_executor strand, const std::string& addr, bool pst, const Options& o,
           rotator::Rotator& rotator, std::shared_ptr<Gate> gate) {
  // Lives until the process ends, as the other front ends do.
  auto* p = new Port(strand, rotator, std::move(gate));
  p->heading_port = static_cast<unsigned short>(o.n1mm_heading_port);
  p->name = pst ? "PstRotator" : "N1MM";
  if (Error e = Bind(p->socket, addr)) {
    delete p;
    return e;
  }
  asio::co_spawn(p->socket.get_executor(), Receive(*p, pst), asio::detached);
  if (!pst) asio::co_spawn(p->socket.get_executor(), N1mmHeadings(*p), asio::detached);
  const std::string shown = (addr.starts_with(':') ? HostName() : "") + addr;
  if (pst) {
    log::Printf("📡 PstRotator-UDP auf {}, Antwort an Port {}", shown,
                p->socket.local_endpoint().port() + 1);
  } else {
    log::Printf("📡 N1MM-Rotor-UDP auf {}, Richtung an Port {}", shown, p->heading_port);
  }
  return {};
}

}  // namespace

std::string CheckAllow(const std::string& allow) {
  if (allow.empty()) return "";
  std::string why;
  if (!AllowList::Parse(allow, &why)) return why;
  return "";
}

Error Serve(service::IoThreads& loop, const Options& o, rotator::Rotator& rotator) {
  auto gate = std::make_shared<Gate>();
  gate->configured = o.allow;
  if (!o.allow.empty()) {
    gate->allow = *AllowList::Parse(o.allow);
  } else {
    gate->allow = AllowList::Of(LocalNetworks());
    gate->read_at = std::chrono::steady_clock::now();
  }
  // Both ports on one strand: they share the gate.
  asio::any_io_executor strand = asio::make_strand(loop.Context());
  if (!o.pst.empty()) {
    if (Error e = Open(strand, o.pst, true, o, rotator, gate)) return e;
  }
  if (!o.n1mm.empty()) {
    if (Error e = Open(strand, o.n1mm, false, o, rotator, gate)) return e;
  }
  log::Printf("📡 UDP-Nachrichten nur aus: {}",
              gate->allow.empty() ? std::string("(keinem Netz)") : gate->allow.Text());
  return {};
}

}  // namespace kestrava::udp
