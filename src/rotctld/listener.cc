#include "rotctld/listener.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/process.h"
#include "rotator/rotator.h"
#include "rotctld/commands.h"
#include "rotctld/parser.h"
#include "rotctld/target.h"
#include "service/await_done.h"
#include "service/listen.h"
#include "service/places.h"

namespace kestrava::rotctld {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A client silent this long is gone (trackers poll several times a second).
constexpr auto kIdleLimit = 10min;
// A client that does not take its replies for this long is gone too.
constexpr auto kWriteLimit = 60s;

// Trackers poll the position ten times a second each; a reading this fresh,
// whoever took it, answers them all.
constexpr auto kFreshReading = 100ms;

// A client silent this long is not using its connection; one that sent a
// command more recently never gives way to a newcomer (Hamlib's clients do
// not connect anew: a tracking program would fail on every later call).
constexpr auto kInUse = 10s;

struct State {
  State(rotator::Rotator& c, int per_client)
      : rotator(c),
        places({.total = kMaxClients,
                .per_address = static_cast<std::size_t>(per_client),
                .recent = kInUse,
                .reconnects = false}) {}
  rotator::Rotator& rotator;
  service::Places places;
};

// A motion refused as things stand (no valid calibration, a latched guard)
// is one the rotator cannot make, as a bad argument is.
Code CodeOf(const rotator::Outcome& o) {
  if (!o) return Code::kOk;
  return o.fault == rotator::Fault::BadInput || o.fault == rotator::Fault::Refused ? Code::kInvalid
                                                                                   : Code::kIo;
}

// Carries out what a command asks of the core: the same operations, log
// lines, end limits and STOP rules as the HTTP endpoints.
asio::awaitable<Result> Perform(State& st, Request request, const std::string& peer) {
  using service::AwaitDone;
  rotator::Rotator& rotator = st.rotator;
  auto recent_status = [&rotator](auto done) {
    rotator.RecentStatus(kFreshReading, std::move(done));
  };
  Result result;
  switch (request.op) {
    case Request::Op::kNothing:
      result.code = request.refused;
      break;
    case Request::Op::kSetPosition: {
      // The core places a bearing and follows a track (rotator/tracking.h),
      // which belongs to this connection. A named local: g++ 12 frees a
      // temporary with a string inside a co_await expression twice.
      const rotator::TrackedPosition position{request.azimuth, request.elevation, peer};
      result.code = CodeOf(co_await AwaitDone<rotator::Outcome>(
          [&rotator, &position](auto done) { rotator.Track(position, std::move(done)); }));
      break;
    }
    case Request::Op::kGetPosition: {
      const rotator::AngleStatus s = co_await AwaitDone<rotator::AngleStatus>(recent_status);
      if (s.failure) {
        result.code = Code::kIo;
      } else {
        result.azimuth = s.angle;  // a non-finite one is answered as a failed reading
      }
      break;
    }
    case Request::Op::kStop:
      // STOP answers success whatever its reading gave, as the page's button.
      co_await AwaitDone<rotator::Outcome>(
          [&rotator](auto done) { rotator.Stop(std::move(done)); });
      break;
    case Request::Op::kPark:
      result.code = CodeOf(co_await AwaitDone<rotator::Outcome>(
          [&rotator](auto done) { rotator.Park(std::move(done)); }));
      break;
    case Request::Op::kMove: {
      const rotator::Turn turn =
          request.turn == Turn::kLeft ? rotator::Turn::Left : rotator::Turn::Right;
      result.code = CodeOf(
          co_await AwaitDone<rotator::Outcome>([&rotator, turn, duty = request.duty](auto done) {
            rotator.Manual(turn, rotator::ManualKind::Protocol, duty, std::move(done));
          }));
      break;
    }
    case Request::Op::kGetStatus: {
      const rotator::Snapshot snap = rotator.Published();
      result.motion.moving = snap.phase != rotator::Phase::Idle;
      result.motion.turn =
          snap.direction == hardware::Direction::Right ? Turn::kRight : Turn::kLeft;
      break;
    }
  }
  co_return result;
}

asio::awaitable<void> Session(State& st, tcp::socket socket,
                              std::shared_ptr<service::Place> place) {
  // Runs on the connection's strand: a place given away closes the socket.
  struct Slot {
    State& st;
    service::Place& place;
    ~Slot() {
      place.give_way = nullptr;
      st.places.Leave(place);
    }
  } slot{st, *place};
  place->give_way = [&socket] {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  };
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // Who the connection is, for the core's tracks and their log lines.
  std::string peer;
  if (const tcp::endpoint ep = socket.remote_endpoint(ec); !ec) {
    peer = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                : fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  // One timer for the read and write limits; `armed` tells a late expiry of
  // an earlier wait from the current one.
  asio::steady_timer timer(socket.get_executor());
  std::uint64_t armed = 0;
  auto arm = [&](std::chrono::steady_clock::duration limit) {
    const std::uint64_t mine = ++armed;
    timer.expires_after(limit);
    timer.async_wait([&socket, &armed, mine](const boost::system::error_code& e) {
      if (!e && armed == mine) socket.cancel();
    });
  };
  auto disarm = [&] {
    ++armed;
    timer.cancel();
  };

  Parser parser;
  std::array<char, 4096> buf;
  bool reading = true;
  for (;;) {
    bool answered = false;
    while (std::optional<Command> cmd = parser.Next()) {
      // In use from now on; the answers are carried out even when the
      // connection gave way meanwhile (its client had hung up).
      if (!answered) st.places.Enter(*place, service::Activity::Answering);
      answered = true;
      const Result result = co_await Perform(st, RequestOf(*cmd), peer);
      const Reply reply = ReplyTo(*cmd, result, st.rotator.Version());
      if (!reply.bytes.empty()) {
        arm(kWriteLimit);
        auto [wec, n] = co_await asio::async_write(socket, asio::buffer(reply.bytes), kAwait);
        disarm();
        if (wec) co_return;
      }
      if (reply.close) co_return;
    }
    if (answered && !st.places.Enter(*place, service::Activity::Idle)) co_return;
    if (!reading) co_return;
    arm(kIdleLimit);
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kAwait);
    disarm();
    if (rec == asio::error::eof) {
      // The last line may lack its line feed; its commands still run.
      parser.Finish();
      reading = false;
      continue;
    }
    if (rec) co_return;
    switch (parser.Feed(std::string_view(buf.data(), n))) {
      case Parser::Verdict::kOpen:
        break;
      case Parser::Verdict::kHttpRequest:
        co_return;  // nothing of it runs
      case Parser::Verdict::kLineTooLong:
        reading = false;  // the lines before it are answered, then the close
        break;
    }
  }
}

}  // namespace

Error Serve(service::IoThreads& loop, const std::string& addr, rotator::Rotator& rotator,
            int per_client) {
  asio::io_context& ioc = loop.Context();
  // Both live until the process ends, as the service's own listener does.
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  if (Error e = service::Listen(addr, *acceptor)) return e;
  auto* st = new State(rotator, per_client);
  tcp::acceptor* a = acceptor.release();
  service::Door door{
      .name = "rotctld",
      .first = service::Activity::Idle,
      .log_refusals = true,
      .open =
          [st](tcp::socket socket, const tcp::endpoint&, std::shared_ptr<service::Place> place) {
            auto ex = socket.get_executor();
            asio::co_spawn(ex, Session(*st, std::move(socket), std::move(place)), asio::detached);
          },
  };
  asio::co_spawn(ioc, service::AcceptLoop(*a, st->places, std::move(door)),
                 [&loop](std::exception_ptr p, Error result) {
                   if (p && !result) result = Error("accept tcp: unexpected failure");
                   if (result) loop.Fail(result);
                 });
  log::Printf("📡 rotctld-Schnittstelle auf {}{}", addr.starts_with(':') ? HostName() : "", addr);
  return {};
}

}  // namespace kestrava::rotctld
