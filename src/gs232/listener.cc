/*
 * Serves GS-232 over a serial device or a TCP port, with one coroutine, Converse, carrying both.
 * Serve picks the transport from the address; received bytes go through Lines and Read to
 * station::Perform, and Reply's text is written back before the next line is taken. A TCP session
 * ends with its Converse, while SerialLine closes the port, reopens it and converses again. The
 * sessions of one Serve call share only the rotator and the dialect.
 */
#include "gs232/listener.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/log.h"
#include "platform/process.h"
#include "rotator/rotator.h"
#include "station/doors.h"
#include "station/request.h"

namespace kestrava::gs232 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Errors come back as the first tuple element instead of being thrown, so a dropped peer ends a
// session by co_return.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A TCP client silent this long is gone (loggers poll several times a second).
constexpr auto kIdleLimit = 10min;
// A peer that does not take its replies for this long is gone too.
constexpr auto kWriteLimit = 60s;
// A serial device that failed is tried again this often.
constexpr auto kReopen = 5s;

struct Shared {
  rotator::Rotator& rotator;
  const Dialect dialect;
};

char DialectLetter(Dialect d) {
  return d == Dialect::kA ? 'A' : 'B';
}

// One conversation over a stream (a TCP socket or a serial port) until the
// stream fails, the peer closes, or (TCP) it is found idle or is an HTTP
// request.
template <class Stream>
asio::awaitable<void> Converse(Shared& sh, Stream& stream, bool tcp_client,
                               std::function<void()> heard) {
  asio::steady_timer timer(stream.get_executor());
  // Numbers each arming and disarming. A timer handler that was already queued with success when
  // disarm ran can no longer be cancelled; if it was armed as 1, disarm has made the count 2, and
  // it leaves the stream's next operation alone.
  std::uint64_t armed = 0;
  auto arm = [&](std::chrono::steady_clock::duration limit) {
    const std::uint64_t mine = ++armed;
    timer.expires_after(limit);
    timer.async_wait([&stream, &armed, mine](const boost::system::error_code& e) {
      if (!e && armed == mine) {
        boost::system::error_code ec;
        stream.cancel(ec);
      }
    });
  };
  auto disarm = [&] {
    ++armed;
    timer.cancel();
  };

  Lines lines;
  bool first = true;
  // Belongs to this conversation: a speed command changes it for the lines that follow, and a
  // reopened serial port starts at 100 again.
  int duty = 100;
  std::array<char, 1024> buf;
  for (;;) {
    // Every complete line already received is answered before the next read, which keeps replies
    // in order when one read brings several commands.
    while (std::optional<Line> line = lines.Next()) {
      if (first && tcp_client && IsHttpRequestLine(line->text)) co_return;  // nothing of it runs
      first = false;
      const Command cmd = Read(*line, duty);
      station::Result result;
      if (cmd.op == Command::Op::kSpeed) duty = cmd.duty;
      if (cmd.op == Command::Op::kAsk) result = co_await station::Perform(sh.rotator, cmd.request);
      const std::string reply = Reply(cmd, result, sh.dialect);
      if (reply.empty()) continue;
      arm(kWriteLimit);
      auto [wec, n] = co_await asio::async_write(stream, asio::buffer(reply), kAwait);
      disarm();
      if (wec) co_return;
    }
    // Only TCP has an idle limit; a serial line may stay quiet for hours without being closed and
    // reopened.
    if (tcp_client) arm(kIdleLimit);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), kAwait);
    if (tcp_client) disarm();
    if (rec) co_return;
    heard();
    lines.Feed(std::string_view(buf.data(), n));
  }
}

// Each step runs only if the ones before it succeeded. On failure the port is closed again,
// because SerialLine retries with the same object and an open port cannot be opened twice; the
// close has its own error code so that the message keeps the first cause.
Error OpenSerial(asio::serial_port& port, const std::string& path, int baud) {
  boost::system::error_code ec;
  port.open(path, ec);
  if (!ec) port.set_option(asio::serial_port::baud_rate(static_cast<unsigned>(baud)), ec);
  if (!ec) port.set_option(asio::serial_port::character_size(8), ec);
  if (!ec) port.set_option(asio::serial_port::parity(asio::serial_port::parity::none), ec);
  if (!ec) port.set_option(asio::serial_port::stop_bits(asio::serial_port::stop_bits::one), ec);
  if (!ec) {
    port.set_option(asio::serial_port::flow_control(asio::serial_port::flow_control::none), ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    port.close(ignored);
    return Error("open " + path + ": " + ec.message());
  }
  return {};
}

// Takes the port and path by value: the coroutine outlives Serve's arguments, so a reference to
// the path would dangle.
asio::awaitable<void> SerialLine(Shared& sh, std::unique_ptr<asio::serial_port> port,
                                 std::string path, int baud) {
  for (;;) {
    co_await Converse(sh, *port, false, [] {});
    boost::system::error_code ignored;
    port->close(ignored);
    log::Printf("⚠️ GS-232: {} ist weg – neuer Versuch alle {} s", path,
                std::chrono::seconds(kReopen).count());
    // Waits before each attempt, the first included, and logs nothing for failed ones, so a long
    // absence adds no further lines.
    for (;;) {
      asio::steady_timer timer(port->get_executor(), kReopen);
      co_await timer.async_wait(kAwait);
      if (!OpenSerial(*port, path, baud)) break;
    }
    log::Printf("📡 GS-232: {} wieder offen", path);
  }
}

}  // namespace

bool IsDevice(const std::string& addr) {
  return addr.starts_with('/');
}

bool ValidBaud(double baud) {
  // Compares exactly, so 9600 passes while 9600.5 and NaN do not.
  for (int b : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
    if (baud == b) return true;
  return false;
}

Error Serve(service::IoThreads& loop, const Options& o, rotator::Rotator& rotator) {
  // Lives until the process ends, as the sessions do.
  auto* sh = new Shared{rotator, o.dialect};
  if (IsDevice(o.addr)) {
    auto port = std::make_unique<asio::serial_port>(asio::make_strand(loop.Context()));
    // Only this first opening reports its error to the caller; later failures are retried in
    // SerialLine.
    if (Error e = OpenSerial(*port, o.addr, o.baud)) return e;
    log::Printf("📡 GS-232-Schnittstelle ({}) an {} mit {} Baud", DialectLetter(o.dialect), o.addr,
                o.baud);
    // Fetched before the port is moved: function arguments have no fixed evaluation order, so port
    // could already be null inside the co_spawn call.
    auto ex = port->get_executor();
    asio::co_spawn(ex, SerialLine(*sh, std::move(port), o.addr, o.baud), asio::detached);
    return {};
  }
  Error e = station::ServeTcp(loop, o.addr, "gs232", o.per_client,
                              [sh](tcp::socket& socket, std::function<void()> heard) {
                                boost::system::error_code ec;
                                // Replies are short single writes, which Nagle's algorithm could
                                // hold back; if the option cannot be set, the session runs anyway.
                                socket.set_option(tcp::no_delay(true), ec);
                                return Converse(*sh, socket, true, std::move(heard));
                              });
  if (e) return e;
  log::Printf("📡 GS-232-Schnittstelle ({}) auf {}{}", DialectLetter(o.dialect),
              o.addr.starts_with(':') ? HostName() : "", o.addr);
  return {};
}

}  // namespace kestrava::gs232
