#include "station/doors.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "platform/log.h"
#include "rotctld/listener.h"
#include "service/listen.h"
#include "service/places.h"

namespace kestrava::station {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Doors {
  Doors(int per_client, Session s)
      : places({.total = rotctld::kMaxClients,
                .per_address = static_cast<std::size_t>(per_client),
                .recent = 10s,
                .reconnects = false}),
        session(std::move(s)) {}
  service::Places places;
  const Session session;
};

// Runs on the connection's strand: a place given away closes the socket.
asio::awaitable<void> Run(Doors& d, tcp::socket socket, std::shared_ptr<service::Place> place) {
  struct Slot {
    Doors& d;
    service::Place& place;
    ~Slot() {
      place.give_way = nullptr;
      d.places.Leave(place);
    }
  } slot{d, *place};
  place->give_way = [&socket] {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  };
  // Every command heard marks the connection in use: a station program that
  // spoke within the last 10 s never gives way to a newcomer.
  co_await d.session(socket, [&d, &place = *place] {
    d.places.Enter(place, service::Activity::Answering);
    d.places.Enter(place, service::Activity::Idle);
  });
}

}  // namespace

Error ServeTcp(service::IoThreads& loop, const std::string& addr, const std::string& name,
               int per_client, Session session) {
  asio::io_context& ioc = loop.Context();
  // Both live until the process ends, as the service's own listener does.
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  if (Error e = service::Listen(addr, *acceptor)) return e;
  auto* d = new Doors(per_client, std::move(session));
  service::Door door{
      .name = name,
      .first = service::Activity::Idle,
      .log_refusals = true,
      .open =
          [d](tcp::socket socket, const tcp::endpoint&, std::shared_ptr<service::Place> place) {
            auto ex = socket.get_executor();
            asio::co_spawn(ex, Run(*d, std::move(socket), std::move(place)), asio::detached);
          },
  };
  asio::co_spawn(ioc, service::AcceptLoop(*acceptor.release(), d->places, std::move(door)),
                 [&loop](std::exception_ptr p, Error result) {
                   if (p && !result) result = Error("accept tcp: unexpected failure");
                   if (result) loop.Fail(result);
                 });
  return {};
}

}  // namespace kestrava::station
