// The HTTPS transport: Boost.Beast over Asio's OpenSSL stream, one C++20
// coroutine per connection. This is the only file that includes Beast: it is
// slow to compile and heavy on memory, so everything else stays plain.
//
// Threads: the service's loop (service/loop.h) runs the connections'
// coroutines on its I/O threads, each connection on its own strand; handlers
// run on the loop's worker pool, because they may block for seconds (the
// service lock, a sensor conversion, a soft stop). A connection waits for its
// handler without holding an I/O thread.
//
// Limits: TLS handshake 5 s from the accept; the whole header of a request
// within 5 s of its first byte (for the first request: of the handshake's
// end), the whole body within 10 s of the header's end; 120 s for an idle
// keep-alive connection; 60 s as a safety limit for sending a reply; headers
// up to 64 KiB (then 431), bodies up to 64 KiB (then 413); at most 32
// connections per client and 256 in all (see Connections). A request whose
// framing is unsure (a Transfer-Encoding not ending in chunked, a bad chunk,
// HTTP/1.1 without exactly one Host) gets 400 and the connection closes, so
// that no byte of it can be read as a request of its own. While nothing is
// connected no timer runs.
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/ostream.h>

#include "platform/log.h"
#include "service/loop.h"
#include "service/worker_pool.h"
#include "web/http.h"
#include "web/listen.h"

namespace kestrava::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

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

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Who holds the connections: a count per client and in total, and the
// keep-alive connections that wait for their next request, longest waiting
// first. One client may hold only a share of the connections, so that it
// cannot lock the others out; when all are taken, the connection that has
// waited longest for a request gives way to the new one.
class Connections {
 public:
  // One connection. Its stream is touched only on its own strand.
  struct Conn {
    asio::any_io_executor strand;
    std::string client;
    beast::tcp_stream* stream = nullptr;  // null once the session has ended
    bool waiting = false;                 // in the idle list
    bool evicted = false;
    std::list<std::shared_ptr<Conn>>::iterator idle_pos;
  };

  explicit Connections(const ServeLimits& limits) : limits_(limits) {}

  // A new connection from `client`, or null when it must be closed at once.
  std::shared_ptr<Conn> Admit(std::string client, asio::any_io_executor strand) {
    std::lock_guard lock(mu_);
    std::size_t& mine = per_client_[client];
    if (mine >= limits_.max_per_client) {
      if (mine == 0) per_client_.erase(client);
      return nullptr;
    }
    if (total_ - evicting_ >= limits_.max_connections) {
      if (idle_.empty()) {
        if (mine == 0) per_client_.erase(client);
        return nullptr;
      }
      std::shared_ptr<Conn> oldest = idle_.front();
      idle_.pop_front();
      oldest->waiting = false;
      oldest->evicted = true;
      ++evicting_;
      asio::post(oldest->strand, [oldest] {
        if (oldest->stream) oldest->stream->cancel();
      });
    }
    ++mine;
    ++total_;
    high_water_ = std::max(high_water_, total_);
    auto conn = std::make_shared<Conn>();
    conn->strand = std::move(strand);
    conn->client = std::move(client);
    return conn;
  }

  // The connection waits for its next request.
  void Waiting(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu_);
    if (conn->evicted) return;
    conn->idle_pos = idle_.insert(idle_.end(), conn);
    conn->waiting = true;
  }

  // A request has begun; false when the connection was given away meanwhile.
  bool Busy(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu_);
    if (conn->waiting) {
      idle_.erase(conn->idle_pos);
      conn->waiting = false;
    }
    return !conn->evicted;
  }

  void Leave(const std::shared_ptr<Conn>& conn) {
    bool trim = false;
    {
      std::lock_guard lock(mu_);
      if (conn->waiting) idle_.erase(conn->idle_pos);
      conn->waiting = false;
      if (conn->evicted) --evicting_;
      if (auto it = per_client_.find(conn->client); it != per_client_.end() && --it->second == 0) {
        per_client_.erase(it);
      }
      --total_;
      // A burst has mostly gone: what its connections took is free again,
      // but the allocator keeps it unless asked. Halving steps keep this to
      // a few calls per burst.
      if (high_water_ >= kTrimAbove && total_ * 2 <= high_water_) {
        high_water_ = total_;
        trim = true;
      }
    }
    if (trim) ::malloc_trim(0);
  }

 private:
  static constexpr std::size_t kTrimAbove = 8;
  const ServeLimits& limits_;
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> per_client_;
  std::list<std::shared_ptr<Conn>> idle_;
  std::size_t total_ = 0;
  std::size_t evicting_ = 0;  // given away, not yet ended
  std::size_t high_water_ = 0;
};

// Lines that clients can make the service repeat at will: at most one of a
// kind a second, then how many more there were. Never destroyed: connections
// may log until the process ends.
log::RateLimited& HandshakeErrors() {
  static auto* limited = new log::RateLimited("http: TLS handshake error");
  return *limited;
}
log::RateLimited& Panics() {
  static auto* limited = new log::RateLimited("http: panic serving");
  return *limited;
}
log::RateLimited& AcceptErrors() {
  static auto* limited = new log::RateLimited("http: Accept error");
  return *limited;
}

struct Shared {
  Shared(const Router& router, const ServeLimits& limits, ssl::context ctx,
         service::WorkerPool& pool)
      : router(router),
        limits(limits),
        ctx(std::move(ctx)),
        pool(pool),
        connections(this->limits) {}
  const Router& router;
  const ServeLimits limits;
  ssl::context ctx;
  service::WorkerPool& pool;
  Connections connections;
};

bool IsHttpCategory(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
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
  auto& lowest = beast::get_lowest_layer(stream);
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

// The reply to a request that could not be read, or "" when the client went
// away or was too slow and gets none.
std::string_view RejectionFor(const boost::system::error_code& ec, bool in_body) {
  if (ec == bhttp::error::body_limit) return "413 Content Too Large";
  if (!in_body && (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)) {
    return "431 Request Header Fields Too Large";
  }
  if (IsHttpCategory(ec) && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message) {
    return "400 Bad Request";
  }
  return {};
}

// Framing the parser lets through but that must not be guessed at: a
// Transfer-Encoding whose last coding is not chunked leaves the body's end
// unknown (the bytes after the header would otherwise be read as the next
// request), and HTTP/1.1 needs exactly one Host.
bool FramingIsSound(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& req = parser.get();
  if (req.count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) return false;
  const std::size_t hosts = req.count(bhttp::field::host);
  return hosts == 1 || (hosts == 0 && req.version() < 11);
}

// Fills path and query from the request target: origin form, or absolute
// form as a proxy would send it, parsed once ("https://host/version?x" gives
// "/version?x"). False when no path starting with '/' comes out of it
// ("a:a:/version", "*", "host:443").
bool SplitTarget(std::string_view target, Request& r) {
  std::string rebuilt;
  if (target.empty() || target[0] != '/') {
    auto u = boost::urls::parse_absolute_uri(target);
    if (!u) return false;
    rebuilt = std::string_view(u->encoded_path());
    if (rebuilt.empty() && u->has_authority()) rebuilt = "/";
    if (rebuilt.empty() || rebuilt[0] != '/') return false;
    if (u->has_query()) {
      rebuilt += '?';
      rebuilt += std::string_view(u->encoded_query());
    }
    target = rebuilt;
  }
  r.target = std::string(target);
  const std::size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  r.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

asio::awaitable<void> Session(Shared& sh, tcp::socket socket, tcp::endpoint peer,
                              std::shared_ptr<Connections::Conn> conn) {
  const ServeLimits& lim = sh.limits;
  boost::system::error_code ec;
  Stream stream(beast::tcp_stream(std::move(socket)), sh.ctx);
  auto& lowest = beast::get_lowest_layer(stream);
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
  std::tie(ec) = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
  if (ec) {
    // A client that gives up before saying anything is no news.
    if (ec != asio::error::eof && ec != asio::ssl::error::stream_truncated &&
        ec != asio::error::connection_reset) {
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
      sh.connections.Waiting(conn);
      std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
      if (!sh.connections.Busy(conn) || ec) co_return;
      buffer.commit(n);
    }

    // The request's header must be complete within the limit.
    lowest.expires_after(lim.header_timeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(lim.max_header));
    parser.body_limit(lim.max_body);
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
      lowest.expires_after(lim.body_timeout);
      std::tie(ec, n) = co_await bhttp::async_read(stream, buffer, parser, kAwait);
      if (ec) {
        if (auto reply = RejectionFor(ec, true); !reply.empty())
          co_await RejectRequest(stream, reply);
        co_return;
      }
    }
    const auto& req = parser.get();

    request.method = std::string(req.method_string());
    request.if_modified_since = std::string(req[bhttp::field::if_modified_since]);
    request.host = std::string(req[bhttp::field::host]);
    request.origin = std::string(req[bhttp::field::origin]);
    request.sec_fetch_site = std::string(req["Sec-Fetch-Site"]);
    request.sec_fetch_mode = std::string(req["Sec-Fetch-Mode"]);

    ReplyWriter w;
    bool failed = false;
    auto serve = [&] {
      try {
        sh.router.Serve(w, request);
      } catch (const std::exception& e) {
        Panics().Printf("http: panic serving {}: {}", fmt::streamed(peer),
                        log::Untrusted(e.what()));
        failed = true;
      } catch (...) {
        Panics().Printf("http: panic serving {}", fmt::streamed(peer));
        failed = true;
      }
    };
    co_await service::RunOnPool(sh.pool, serve);
    if (failed) co_return;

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
    const bool keep_alive = req.keep_alive();
    res.keep_alive(keep_alive);

    lowest.expires_after(lim.write_timeout);
    bhttp::serializer<false, bhttp::string_body> sr(res);
    std::tie(ec, n) = co_await bhttp::async_write(stream, sr, kAwait);
    if (ec || !keep_alive) co_return;
  }
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

asio::awaitable<void> AcceptLoop(Shared& sh, tcp::acceptor& acceptor, Error& result) {
  auto ex = acceptor.get_executor();
  auto backoff = 0ms;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), kAwait);
    if (ec) {
      if (!IsTemporaryAcceptError(ec)) {
        result = Error("accept tcp: " + ec.message());
        co_return;
      }
      // Out of descriptors or the like: wait a little, as the others end.
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      AcceptErrors().Printf("http: Accept error: {}; retrying in {}ms", ec.message(),
                            backoff.count());
      asio::steady_timer timer(ex, backoff);
      co_await timer.async_wait(kAwait);
      continue;
    }
    backoff = 0ms;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    auto conn_ex = socket.get_executor();
    auto conn = sh.connections.Admit(ClientGroup(peer.address().to_string()), conn_ex);
    if (!conn) continue;  // the socket closes here
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(conn_ex, Session(sh, std::move(socket), peer, std::move(conn)), asio::detached);
  }
}

// Opening the file ourselves gives the plain system error for the common
// case of a missing or unreadable file.
Error CheckReadable(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return Error::FromErrno("open " + file, errno);
  std::fclose(f);
  return {};
}

Error LoadCertificate(ssl::context& ctx, const std::string& cert_file,
                      const std::string& key_file) {
  if (Error e = CheckReadable(cert_file)) return e;
  if (Error e = CheckReadable(key_file)) return e;
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(cert_file, ec);
  if (ec)
    return Error("tls: failed to load certificate chain from " + cert_file + ": " + ec.message());
  ctx.use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return Error("tls: failed to load private key from " + key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Error("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

std::string ClientGroup(std::string_view ip) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return std::string(ip);
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  if (addr.is_v4()) return addr.to_string();
  auto bytes = addr.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::make_address_v6(bytes).to_string() + "/64";
}

Error StartTLS(service::Loop& loop, const std::string& addr, const std::string& cert_file,
               const std::string& key_file, const Router& router, const ServeLimits& limits) {
  asio::io_context& ioc = loop.Context();
  // Everything lives on the heap and is given up only when serving started:
  // once connections exist, request tasks may still run on worker threads
  // when serving ends, and the process ends soon after anyway.
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  if (Error e = Listen(addr.empty() ? std::string(":443") : addr, *acceptor)) return e;

  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX* native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.2 with forward secrecy and authenticated encryption only: the CBC
  // suites invite padding-oracle timing attacks (Lucky 13). Every browser
  // since 2016 speaks one of these; TLS 1.3 keeps OpenSSL's own suites.
  if (SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    return Error("tls: no usable TLS 1.2 cipher suite");
  }
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  if (Error e = LoadCertificate(ctx, cert_file, key_file)) return e;

  auto* shared = new Shared(router, limits, std::move(ctx), loop.Pool());
  auto* listener = acceptor.release();
  auto* result = new Error;
  asio::co_spawn(ioc, AcceptLoop(*shared, *listener, *result),
                 [&loop, listener, result](std::exception_ptr p) {
                   if (p && !*result) *result = Error("accept tcp: unexpected failure");
                   listener->close();
                   loop.Fail(*result);
                 });
  return {};
}

Error ServeTLS(const std::string& addr, const std::string& cert_file, const std::string& key_file,
               const Router& router, const ServeLimits& limits) {
  // Its own loop, kept for the process's life like everything serving uses.
  auto* loop = new service::Loop(limits.max_workers);
  if (Error e = StartTLS(*loop, addr, cert_file, key_file, router, limits)) return e;
  return loop->Run();
}

}  // namespace kestrava::web
