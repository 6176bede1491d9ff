#include "rotctld/listener.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <memory>

#include "platform/log.h"
#include "platform/process.h"
#include "rotator/rotator.h"
#include "rotctld/commands.h"
#include "rotctld/parser.h"
#include "rotctld/target.h"
#include "service/core_call.h"
#include "service/listen.h"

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

struct State {
  rotator::Rotator& core;
  const double park;
  std::atomic<int> clients{0};
};

// A motion refused as things stand (no valid calibration, a latched guard)
// is one the rotator cannot make, as a bad argument is.
Code CodeOf(const rotator::Outcome& o) {
  if (!o) return Code::kOk;
  return o.fault == rotator::Fault::BadInput || o.fault == rotator::Fault::Refused ? Code::kInvalid
                                                                                   : Code::kIo;
}

// A move under way pursues the published target; a manual motion does not.
bool Pursuing(const rotator::Snapshot& s) {
  return s.move && (s.goal == rotator::Goal::Target || s.goal == rotator::Goal::Absolute);
}

// Carries out what a command asks of the core: the same operations, log
// lines, end limits and STOP rules as the HTTP endpoints.
asio::awaitable<Result> Carry(State& st, Ask ask) {
  using service::CoreCall;
  rotator::Rotator& core = st.core;
  auto recent_status = [&core](auto done) { core.RecentStatus(kFreshReading, std::move(done)); };
  Result result;
  switch (ask.op) {
    case Ask::Op::kNothing:
      result.code = ask.refused;
      break;
    case Ask::Op::kSetPosition: {
      // The bearing is placed near where the mast stands now; without a
      // real angle it goes to its first turn.
      const rotator::AngleStatus s = co_await CoreCall<rotator::AngleStatus>(recent_status);
      const double current = s.failure ? NAN : s.angle;
      const rotator::Snapshot snap = core.Published();
      const TargetPlan plan = PlanTarget(ask.azimuth, current, snap.target, Pursuing(snap));
      if (plan.repeat) break;
      result.code = CodeOf(co_await CoreCall<rotator::Outcome>(
          [&core, &plan](auto done) { core.SetAbsoluteTarget(plan.angle, std::move(done)); }));
      break;
    }
    case Ask::Op::kGetPosition: {
      const rotator::AngleStatus s = co_await CoreCall<rotator::AngleStatus>(recent_status);
      if (s.failure) {
        result.code = Code::kIo;
      } else {
        result.azimuth = s.angle;  // a non-finite one is answered as a failed reading
      }
      break;
    }
    case Ask::Op::kStop:
      // STOP answers success whatever its reading gave, as the page's button.
      co_await CoreCall<rotator::Outcome>([&core](auto done) { core.Stop(std::move(done)); });
      break;
    case Ask::Op::kPark:
      result.code = CodeOf(co_await CoreCall<rotator::Outcome>(
          [&core, park = st.park](auto done) { core.SetAbsoluteTarget(park, std::move(done)); }));
      break;
    case Ask::Op::kMove: {
      const rotator::Turn turn =
          ask.turn == Turn::kLeft ? rotator::Turn::Left : rotator::Turn::Right;
      result.code = CodeOf(co_await CoreCall<rotator::Outcome>([&core, turn](auto done) {
        core.Manual(turn, rotator::ManualKind::Protocol, std::move(done));
      }));
      break;
    }
    case Ask::Op::kGetStatus: {
      const rotator::Snapshot snap = core.Published();
      result.motion.moving = snap.phase != rotator::Phase::Idle;
      result.motion.turn =
          snap.direction == hardware::Direction::Right ? Turn::kRight : Turn::kLeft;
      break;
    }
  }
  co_return result;
}

asio::awaitable<void> Session(State& st, tcp::socket socket) {
  struct Slot {
    State& st;
    ~Slot() { st.clients.fetch_sub(1); }
  } slot{st};
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);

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
    while (std::optional<Command> cmd = parser.Next()) {
      const Result result = co_await Carry(st, Read(*cmd));
      const Reply reply = Answer(*cmd, result, st.core.Version());
      if (!reply.bytes.empty()) {
        arm(kWriteLimit);
        auto [wec, n] = co_await asio::async_write(socket, asio::buffer(reply.bytes), kAwait);
        disarm();
        if (wec) co_return;
      }
      if (reply.close) co_return;
    }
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

asio::awaitable<void> AcceptLoop(State& st, tcp::acceptor& acceptor) {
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
    if (st.clients.fetch_add(1) >= kMaxClients) {
      st.clients.fetch_sub(1);
      continue;  // the socket closes here
    }
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, Session(st, std::move(socket)), asio::detached);
  }
}

}  // namespace

Error Serve(service::Loop& loop, const std::string& addr, rotator::Rotator& core, double park) {
  asio::io_context& ioc = loop.Context();
  // Both live until the process ends, as the service's own listener does.
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  if (Error e = service::Listen(addr, *acceptor)) return e;
  auto* st = new State{core, park};
  tcp::acceptor* a = acceptor.release();
  asio::co_spawn(ioc, AcceptLoop(*st, *a), asio::detached);
  log::Printf("📡 rotctld-Schnittstelle auf {}{}", addr.starts_with(':') ? HostName() : "", addr);
  return {};
}

}  // namespace kestrava::rotctld
