// The door of every TCP front end (HTTPS, rotctld, GS-232): a listening
// socket from the "host:port" text of the options, and one accept loop that
// admits each connection by the per-address limits (service/places.h) and
// hands it to the front end's session. Plain Asio, no Beast.
//
// A front end of a line protocol uses it so:
//   Listen(addr, acceptor);
//   Places places({.total = 32, .per_address = 4, .reconnects = false});
//   co_spawn(ioc, AcceptLoop(acceptor, places, {.name = "gs232",
//       .first = Activity::Idle, .log_refusals = true, .open = start session}), …);
// and its session, on the socket's strand: sets `place->give_way` to close
// the socket, tells `places.Enter(*place, Activity::Answering)` when a
// command is carried out and `Activity::Idle` when it waits for the next,
// and, when it ends, clears `give_way` and calls `places.Leave(*place)`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "service/places.h"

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

// What a front end tells the accept loop.
struct Door {
  // The front end's name in log lines ("http", "rotctld").
  std::string name;
  // What a new connection starts with: Opening where something must
  // come first (a TLS handshake), Idle where the client may say nothing for
  // a while (a rotctld client between commands).
  Activity first = Activity::Opening;
  // Log a refused newcomer (at most one line a second, with its address,
  // then how many more), and a connection that gave way to one.
  bool log_refusals = false;
  // Starts the session of an admitted connection. Runs on the accept loop;
  // the socket's executor is the connection's own strand, on which
  // `place->give_way` will be called.
  std::function<void(boost::asio::ip::tcp::socket socket,
                     const boost::asio::ip::tcp::endpoint& peer, std::shared_ptr<Place> place)>
      open;
};

// Accepts on `acceptor`, each connection on a strand of its own, admits it
// to `places` and opens it through the door; a refused one is closed at
// once. Waits and tries again after a failure that passes (out of
// descriptors or memory, a connection reset before it was accepted).
// Returns when the acceptor is closed (no error) or fails ("accept tcp:
// <cause>").
boost::asio::awaitable<Error> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, Places& places,
                                         Door door);

}  // namespace kestrava::service
