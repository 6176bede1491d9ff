// The limits of one connection: TLS handshake 5 s from the accept; the whole
// header of a request within 5 s of its first byte (for the first request: of
// the handshake's end), the whole body within 10 s of the header's end; 120 s
// for an idle keep-alive connection; 60 s as a safety limit for sending a
// reply; headers up to 16 KiB and 100 fields (then 431), bodies up to 64 KiB
// (then 413). A request whose framing is unsure (a Transfer-Encoding not
// ending in chunked, a bad chunk, HTTP/1.1 without exactly one Host) gets
// 400 and the connection closes, so that no byte of it can be read as a
// request of its own; an HTTP/1.0 request with Transfer-Encoding is
// answered, then the connection closes.
#include "web/https_session.h"

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <string>
#include <string_view>

#include <fmt/ostream.h>

#include "platform/log.h"
#include "platform/repeat_fold.h"
#include "web/https_request.h"

namespace kestrava::web::https {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The Date header's text, made once per second and thread.
const std::string& DateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != last) {
    last = secs;
    text = FormatHttpDate(std::chrono::system_clock::from_time_t(secs));
  }
  return text;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Completion = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// Up to 16 buffers of a sequence, by value: what one write passes down.
// Beast's TLS stream joins small buffers into one record as before.
struct WriteBuffers {
  std::array<asio::const_buffer, 16> buffers;
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return buffers.data(); }
  const asio::const_buffer* end() const { return buffers.data() + count; }
};

// The TLS stream behind a reading and a writing operation with a completion
// of one type. Beast's HTTP reads and writes over it are built once each,
// not once more for every layer below them: that halved the compile time of
// this file.
class Stream {
 public:
  using executor_type = asio::any_io_executor;
  explicit Stream(TlsStream& tls) : tls_(tls) {}
  executor_type get_executor() { return tls_.get_executor(); }
  TlsStream& tls() { return tls_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() != 0) break;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Completion done, asio::mutable_buffer b) { ReadSome(b, std::move(done)); }, token,
        first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    WriteBuffers some;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && some.count < some.buffers.size(); ++it) {
      some.buffers[some.count++] = *it;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Completion done, const WriteBuffers& b) { WriteSome(b, std::move(done)); }, token,
        some);
  }

 private:
  // The stream's executor is the connection's strand, on which the session
  // runs: the completion goes there, as it did without the erasure.
  void ReadSome(asio::mutable_buffer b, Completion done) {
    tls_.async_read_some(b, asio::bind_executor(tls_.get_executor(), std::move(done)));
  }
  void WriteSome(const WriteBuffers& b, Completion done) {
    tls_.async_write_some(b, asio::bind_executor(tls_.get_executor(), std::move(done)));
  }
  TlsStream& tls_;
};

// Lines that clients can make the service repeat at will: at most one of a
// kind a second, then how many more there were. Never destroyed: connections
// may log until the process ends.
RepeatFold& HandshakeErrors() {
  static auto* limited = new RepeatFold(RepeatFold::OncePerSecond("http: TLS handshake error"));
  return *limited;
}
RepeatFold& Panics() {
  static auto* limited = new RepeatFold(RepeatFold::OncePerSecond("http: panic serving"));
  return *limited;
}

// A short plain reply for a request that could not be read, then the
// connection closes. Unread request bytes are drained for a moment before
// the close: closing on them would reset the connection, and a client still
// sending its body might then never see the reply.
asio::awaitable<void> RejectRequest(Stream& stream, std::string_view status_line) {
  std::string text = "HTTP/1.1 ";
  text += status_line;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff";
  text += "\r\nContent-Length: ";
  text += std::to_string(status_line.size() + 1);
  text += "\r\nConnection: close\r\n\r\n";
  text += status_line;
  text += '\n';
  auto& lowest = beast::get_lowest_layer(stream.tls());
  lowest.expires_after(5s);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kAwait);
  if (ec) co_return;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.expires_after(2s);
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; drained < 1024 * 1024; drained += n) {
    std::tie(ec, n) = co_await lowest.async_read_some(asio::buffer(sink), kAwait);
    if (ec) break;
  }
}

// The read that watches a stream's connection for the client's end.
struct CloseWatch {
  explicit CloseWatch(asio::any_io_executor ex)
      : ended(ex, asio::steady_timer::time_point::max()) {}
  std::array<char, 512> sink;  // whatever the client sends meanwhile is dropped
  bool stopping = false;       // the stream has ended: the read was cancelled
  bool running = true;
  asio::steady_timer ended;  // cancelled once the read has ended
  // Emitted when the client has gone: the wait for the next piece ends.
  asio::cancellation_signal gone;
};

// The pieces of a stream after its header, each as a chunk within the
// writer's limit, then the last chunk. The wait for a piece ends when the
// client goes, so that the source of the pieces lets go of it at once.
asio::awaitable<void> SendPieces(Stream& stream, ReplyWriter& w, CloseWatch& watch) {
  auto& lowest = beast::get_lowest_layer(stream.tls());
  boost::system::error_code ec;
  std::size_t n = 0;
  std::optional<std::string> piece = std::move(w.mutable_body());
  if (piece->empty()) piece.reset();
  for (;;) {
    if (!piece) {
      if (!watch.running) co_return;  // the client has gone
      lowest.expires_never();
      std::exception_ptr failed;
      std::tie(failed, piece) =
          co_await asio::co_spawn(stream.get_executor(), w.pieces()(),
                                  asio::bind_cancellation_slot(watch.gone.slot(), kAwait));
      if (failed || !watch.running) co_return;
      if (!piece) break;
    }
    lowest.expires_after(w.write_limit());
    std::tie(ec, n) =
        co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(*piece)), kAwait);
    if (ec) co_return;
    piece.reset();
  }
  lowest.expires_after(w.write_limit());
  std::tie(ec, n) = co_await asio::async_write(stream, bhttp::make_chunk_last(), kAwait);
}

// Reads until the client closes the connection (a page that goes away, a
// browser that is closed) or the read is cancelled. On the client's end the
// connection gives up its place at once and is closed, so that the stream
// ends with its next piece: waiting for a write to fail kept the place up
// to 10 s, and a browser reloading its page a few times had its share taken
// by streams nobody read. The read starts here and now, with the stream's
// read timeout off: a read in progress keeps the timeout it started with,
// and the writes' timeouts are not for it.
void WatchForClose(Stream& stream, std::shared_ptr<CloseWatch> watch, Connections& connections,
                   std::shared_ptr<Connections::Conn> conn) {
  auto& lowest = beast::get_lowest_layer(stream.tls());
  lowest.expires_never();
  stream.async_read_some(
      asio::buffer(watch->sink),
      [&stream, watch, &connections, conn](const boost::system::error_code& ec, std::size_t) {
        if (!ec && !watch->stopping) return WatchForClose(stream, watch, connections, conn);
        watch->running = false;
        if (!watch->stopping) {
          connections.Release(conn);
          boost::system::error_code ignored;
          beast::get_lowest_layer(stream.tls()).socket().close(ignored);
          watch->gone.emit(asio::cancellation_type::terminal);
        }
        watch->ended.cancel();
      });
}

// A reply whose body goes on (an event stream): the header, the body written
// so far, then each piece as a chunk; the connection ends with it. The send
// buffer is kept small, so that a client that stops reading is found out
// after a few pieces, not after megabytes; one that closes the connection is
// found out at once.
asio::awaitable<void> SendStream(Stream& stream, unsigned version, bool head, ReplyWriter& w,
                                 Connections& connections,
                                 const std::shared_ptr<Connections::Conn>& conn) {
  auto& lowest = beast::get_lowest_layer(stream.tls());
  boost::system::error_code ec;
  lowest.socket().set_option(asio::socket_base::send_buffer_size(8 * 1024), ec);
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(w.status()));
  for (const auto& [name, value] : w.headers()) res.insert(name, value);
  res.set(bhttp::field::date, DateNow());
  res.erase(bhttp::field::content_length);
  res.keep_alive(false);
  res.chunked(!head);
  lowest.expires_after(w.write_limit());
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  std::size_t n = 0;
  std::tie(ec, n) = co_await bhttp::async_write_header(stream, sr, kAwait);
  if (ec || head) co_return;
  // The read runs on the connection's strand beside the writes, and ends
  // before the stream does.
  auto watch = std::make_shared<CloseWatch>(stream.get_executor());
  WatchForClose(stream, watch, connections, conn);
  co_await SendPieces(stream, w, *watch);
  watch->stopping = true;
  lowest.cancel();
  if (watch->running) co_await watch->ended.async_wait(kAwait);
}

}  // namespace

asio::awaitable<void> Session(Shared& sh, tcp::socket socket, tcp::endpoint peer,
                              std::shared_ptr<Connections::Conn> conn) {
  const ServeLimits& lim = sh.limits;
  boost::system::error_code ec;
  TlsStream tls(beast::tcp_stream(std::move(socket)), sh.ctx);
  Stream stream(tls);
  auto& lowest = beast::get_lowest_layer(tls);
  // Runs on the connection's strand, like everything that touches the stream.
  struct Registered {
    Shared& sh;
    const std::shared_ptr<Connections::Conn>& conn;
    ~Registered() {
      conn->stream = nullptr;
      sh.connections.Leave(conn);
    }
  } registered{sh, conn};
  conn->stream = &lowest;

  lowest.expires_after(lim.handshake_timeout);
  std::tie(ec) = co_await tls.async_handshake(ssl::stream_base::server, kAwait);
  if (ec) {
    // A client that gives up before saying anything is no news, nor is a
    // connection that gave way to another (aborted).
    if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated &&
        ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
      HandshakeErrors().Printf("http: TLS handshake error from {}: {}", fmt::streamed(peer),
                               ec.message());
    }
    co_return;
  }

  // Holds what was read beyond the current request (pipelining); bounded so
  // that a flood of bytes cannot grow it beyond a header's worth.
  beast::flat_buffer buffer(lim.max_header + 16 * 1024);
  for (bool first = true;; first = false) {
    std::size_t n = 0;
    if (!first && buffer.size() == 0) {
      // Idle between requests: keep nothing but the TLS state.
      buffer.shrink_to_fit();
      lowest.expires_after(lim.idle_timeout);
      if (!sh.connections.Enter(conn, Phase::Idle)) co_return;
      std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
      if (ec) co_return;
      buffer.commit(n);
    }
    if (!sh.connections.Enter(conn, Phase::Header)) co_return;

    // The request's header must be complete within the limit.
    lowest.expires_after(lim.header_timeout);
    bhttp::request_parser<bhttp::string_body> parser;
    // The scan below holds the limits; the parser's own only backs it up.
    parser.header_limit(static_cast<std::uint32_t>(lim.max_header + 1024));
    parser.body_limit(lim.max_body);
    // The limits are counted on the bytes before the parser sees them: it
    // would hold every field it is given.
    HeaderScanner scanner(lim.max_header, lim.max_fields);
    for (;;) {
      const auto data = buffer.cdata();
      const HeaderScan scan =
          scanner.Scan(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (scan == HeaderScan::Complete) break;
      if (scan == HeaderScan::TooLarge) {
        co_await RejectRequest(stream, "431 Request Header Fields Too Large");
        co_return;
      }
      std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
      if (ec) co_return;
      buffer.commit(n);
    }
    std::tie(ec, n) = co_await bhttp::async_read_header(stream, buffer, parser, kAwait);
    if (ec) {
      if (auto reply = RejectionFor(ec, false); !reply.empty())
        co_await RejectRequest(stream, reply);
      co_return;
    }
    Request request;
    if (!FramingIsSound(parser) || !SplitTarget(parser.get().target(), request)) {
      co_await RejectRequest(stream, "400 Bad Request");
      co_return;
    }
    if (!parser.is_done()) {
      // Handlers never read bodies, but the next request starts after it;
      // a body that trickles in holds a connection no longer than a header.
      if (!sh.connections.Enter(conn, Phase::Body)) co_return;
      lowest.expires_after(lim.body_timeout);
      std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, kAwait);
      if (ec) {
        if (auto reply = RejectionFor(ec, true); !reply.empty())
          co_await RejectRequest(stream, reply);
        co_return;
      }
    }
    const auto& req = parser.get();
    // Complete: from now on this connection does not give way to new ones
    // for a while.
    if (!sh.connections.Enter(conn, Phase::Handling)) co_return;

    request.method = std::string(req.method_string());
    request.if_modified_since = std::string(req[bhttp::field::if_modified_since]);
    request.host = std::string(req[bhttp::field::host]);
    request.origin = std::string(req[bhttp::field::origin]);
    request.sec_fetch_site = std::string(req["Sec-Fetch-Site"]);
    request.sec_fetch_mode = std::string(req["Sec-Fetch-Mode"]);
    request.if_none_match = std::string(req[bhttp::field::if_none_match]);
    request.if_match = std::string(req[bhttp::field::if_match]);
    request.accept_encoding = std::string(req[bhttp::field::accept_encoding]);
    request.cookie = std::string(req[bhttp::field::cookie]);
    request.client = conn->client;
    request.body = std::move(parser.get().body());

    // The handler runs here, on the connection's strand; what it waits for
    // (the rotator core) it awaits without holding an I/O thread.
    ReplyWriter w;
    bool failed = false;
    try {
      co_await sh.router.Serve(w, request);
    } catch (const std::exception& e) {
      Panics().Printf("http: panic serving {}: {}", fmt::streamed(peer), log::Untrusted(e.what()));
      failed = true;
    } catch (...) {
      Panics().Printf("http: panic serving {}", fmt::streamed(peer));
      failed = true;
    }
    if (failed) co_return;
    if (w.pieces()) {
      co_await SendStream(stream, req.version(), req.method() == bhttp::verb::head, w,
                          sh.connections, conn);
      co_return;
    }

    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(w.status()));
    for (const auto& [name, value] : w.headers()) res.insert(name, value);
    res.set(bhttp::field::date, DateNow());
    res.erase(bhttp::field::transfer_encoding);
    res.erase(bhttp::field::connection);
    const int status = w.status();
    const bool bodyless_status = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (bodyless_status) {
      res.erase(bhttp::field::content_length);
    } else {
      // HEAD learns the length the body would have had.
      res.content_length(w.body().size());
      if (req.method() != bhttp::verb::head) res.body() = std::move(w.mutable_body());
    }
    // An HTTP/1.0 client that sends Transfer-Encoding may not frame its
    // messages as this reading did: nothing more is read from it.
    const bool keep_alive = req.keep_alive() && !(req.version() < 11 &&
                                                  req.count(bhttp::field::transfer_encoding) != 0);
    res.keep_alive(keep_alive);

    lowest.expires_after(lim.write_timeout);
    bhttp::serializer<false, bhttp::string_body> sr(res);
    std::tie(ec, n) = co_await bhttp::async_write(stream, sr, kAwait);
    if (ec || !keep_alive) co_return;
  }
}

}  // namespace kestrava::web::https
