#include "station/doors.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "rotctld/clients.h"
#include "rotctld/listener.h"
#include "service/listen.h"

namespace kestrava::station {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using rotctld::Clients;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What a connection's closer reaches: its socket while its session lives.
struct Handle {
  tcp::socket* socket = nullptr;
};

struct Doors {
  Doors(int per_client, Session s)
      : clients(rotctld::kMaxClients, static_cast<std::size_t>(per_client)),
        session(std::move(s)) {}
  std::mutex mu;  // guards the two below; sessions run on several threads
  Clients clients;
  std::unordered_map<Clients::Id, std::function<void()>> closers;
  const Session session;
};

asio::awaitable<void> Run(Doors& d, tcp::socket socket, Clients::Id id,
                          std::shared_ptr<Handle> handle) {
  struct Slot {
    Doors& d;
    Clients::Id id;
    Handle& handle;
    ~Slot() {
      handle.socket = nullptr;
      std::lock_guard lock(d.mu);
      d.clients.Leave(id);
      d.closers.erase(id);
    }
  } slot{d, id, *handle};
  handle->socket = &socket;
  co_await d.session(socket, [&d, id] {
    std::lock_guard lock(d.mu);
    d.clients.Heard(id, Clients::Clock::now());
  });
}

asio::awaitable<void> AcceptLoop(Doors& d, tcp::acceptor& acceptor) {
  auto ex = acceptor.get_executor();
  auto backoff = 0ms;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or the like: wait a little, as others end.
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      asio::steady_timer timer(ex, backoff);
      co_await timer.async_wait(kAwait);
      continue;
    }
    backoff = 0ms;
    boost::system::error_code pec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    if (pec) continue;  // already gone
    auto conn_ex = socket.get_executor();
    auto handle = std::make_shared<Handle>();
    std::function<void()> give_way;
    Clients::Id id;
    {
      std::lock_guard lock(d.mu);
      const Clients::Admission a =
          d.clients.Admit(service::ClientGroup(peer.address()), Clients::Clock::now());
      if (!a.id) continue;  // the socket closes here
      id = *a.id;
      if (a.evict) {
        if (auto it = d.closers.find(*a.evict); it != d.closers.end()) {
          give_way = std::move(it->second);
          d.closers.erase(it);
        }
      }
      d.closers[id] = [conn_ex, weak = std::weak_ptr<Handle>(handle)] {
        asio::post(conn_ex, [weak] {
          std::shared_ptr<Handle> h = weak.lock();
          if (!h || h->socket == nullptr) return;
          boost::system::error_code ec;
          h->socket->shutdown(tcp::socket::shutdown_both, ec);
          h->socket->close(ec);
        });
      };
    }
    if (give_way) give_way();
    asio::co_spawn(conn_ex, Run(d, std::move(socket), id, std::move(handle)), asio::detached);
  }
}

}  // namespace

Error ServeTcp(service::Loop& loop, const std::string& addr, int per_client, Session session) {
  asio::io_context& ioc = loop.Context();
  // Both live until the process ends, as the service's own listener does.
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  if (Error e = service::Listen(addr, *acceptor)) return e;
  auto* d = new Doors(per_client, std::move(session));
  asio::co_spawn(ioc, AcceptLoop(*d, *acceptor.release()), asio::detached);
  return {};
}

}  // namespace kestrava::station
