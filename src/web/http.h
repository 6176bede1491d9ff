// The HTTP side of the web service: the request as handlers see it, a reply
// writer, the reply conventions every endpoint follows (JSON, error and empty
// replies), query parsing, the route table, the static file handler and the
// HTTPS transport. Only the transport's https_* files know Boost.Beast;
// everything here is plain C++ and Asio's coroutine type, so that handlers
// and their tests compile quickly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace kestrava::service {
class IoThreads;
}  // namespace kestrava::service

namespace kestrava::web {

struct Request {
  std::string method;             // as sent, e.g. "GET", "HEAD" or any other token
  std::string target;             // origin-form target as sent: path and query
  std::string path;               // the path part of target, not decoded
  std::string query;              // the raw query, without '?'
  std::string if_modified_since;  // header value or empty
  // Where the request comes from, as the client says; each empty when not
  // sent (scripts and curl send none of the last three).
  std::string host;            // the Host header: the name and port the client asked for
  std::string origin;          // Origin, e.g. "https://rotator.local"
  std::string sec_fetch_site;  // Sec-Fetch-Site: same-origin, same-site, cross-site or none
  std::string sec_fetch_mode;  // Sec-Fetch-Mode: navigate, cors, no-cors, same-origin, ...
  std::string if_none_match;   // header value or empty
  std::string if_match;        // header value or empty
  std::string accept_encoding;  // header value or empty
  std::string cookie;           // header value or empty
  std::string client;           // the peer's ClientGroup
  // The body as sent (at most ServeLimits::max_body). Only the login reads
  // one; every other handler takes its parameters from the query alone.
  std::string body;
};

// Collects one reply. Like a Go ResponseWriter: headers may be changed until
// the first WriteHeader or Write; later changes are ignored. The transport
// sends the reply once the handler has finished.
class ReplyWriter {
 public:
  using Header = std::pair<std::string, std::string>;

  // Replaces every header of that name (names compare case-insensitively).
  void SetHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);

  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body; implies WriteHeader(200) when no status was sent yet.
  void Write(std::string_view body);

  // A body that goes on after the handler has returned (an event stream):
  // the transport sends the header (chunked, Connection: close), then each
  // piece `next` gives, until it gives none, a piece is not taken by the
  // client within `write_limit` or the client goes. The body written so far
  // goes first.
  using Pieces = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
  void Stream(Pieces next, std::chrono::seconds write_limit) {
    pieces_ = std::move(next);
    write_limit_ = write_limit;
  }
  const Pieces& pieces() const { return pieces_; }
  std::chrono::seconds write_limit() const { return write_limit_; }

  // For the transport and for tests. A handler that wrote nothing and set no
  // status replies 200.
  int status() const { return status_ == 0 ? 200 : status_; }
  bool header_written() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }
  const std::vector<Header>& headers() const { return headers_; }

 private:
  std::vector<Header> headers_;  // in the order they were first set
  std::string body_;
  int status_ = 0;
  Pieces pieces_;
  std::chrono::seconds write_limit_{0};
};

// A handler is a coroutine on the connection's strand: it may await the
// rotator core (service/await_done.h) but never blocks. The writer, the
// request and the handler itself outlive the call.
using Handler = std::function<boost::asio::awaitable<void>(ReplyWriter&, const Request&)>;
// A handler that needs to wait for nothing: it writes its reply and returns.
using PlainHandler = std::function<void(ReplyWriter&, const Request&)>;

// `h` as a Handler.
Handler Immediate(PlainHandler h);

// Percent-decodes `text`; with plus_as_space, '+' reads as a space. False on
// a malformed escape ('%' not followed by two hex digits); `out` is then
// unspecified.
bool PercentDecode(std::string_view text, bool plus_as_space, std::string& out);

// First value of `key` in the request's query; "" when missing. Keys and
// values are percent-decoded with '+' as a space; a pair with a malformed
// escape is skipped, the others still count.
std::string QueryValue(const Request& r, std::string_view key);
std::string QueryValue(std::string_view raw_query, std::string_view key);

// A JSON object member's value: a number or a text.
struct JsonValue {
  JsonValue(double v) : v(v) {}
  JsonValue(int v) : v(static_cast<double>(v)) {}
  JsonValue(std::string s) : v(std::move(s)) {}
  JsonValue(std::string_view s) : v(std::string(s)) {}
  JsonValue(const char* s) : v(std::string(s)) {}
  std::variant<double, std::string> v;
};
struct JsonMember {
  std::string key;
  JsonValue value;
};

// The compact object text with keys in ascending byte order (a repeated key:
// the last one counts) and one trailing "\n". False, with `out` untouched,
// when a number is not finite.
bool EncodeJsonObject(std::vector<JsonMember> members, std::string& out);
// Appends `s` as a JSON string: quotes, \" \\ \b \f \n \r \t, other control
// characters as \u00XX, < > & as \u003c \u003e \u0026, U+2028/U+2029 as
// escapes and every byte that is not valid UTF-8 as \ufffd.
void AppendJsonString(std::string_view s, std::string& out);

// JSON reply: Content-Type application/json, then the object. A non-finite
// number writes nothing: status 200, the JSON content type, an empty body.
void WriteJson(ReplyWriter& w, std::vector<JsonMember> members);
// Error reply: Content-Length removed, Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options nosniff, the status, then the
// message and "\n".
void WriteError(ReplyWriter& w, std::string_view message, int status);
// Empty reply: status 200, no body, no content type.
void WriteEmpty(ReplyWriter& w);

// Exact paths, compared with the percent-decoded request path. The path "/"
// is the catch-all for every path no other entry matches (an endpoint path
// with a trailing slash included). Registering a path twice ends the process
// (log::Fatal): it is a programming error. Handle is meant for start-up;
// Serve may then run on many threads at once.
class Router {
 public:
  void Handle(std::string path, Handler h);
  // Without a catch-all an unmatched path gets "404 page not found".
  boost::asio::awaitable<void> Serve(ReplyWriter& w, const Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};
Router& DefaultRouter();  // the process-wide router

// Whether a request may act on this service: a browser says where a request
// comes from, and only one from a page of this service itself
// (Sec-Fetch-Site "same-origin"), or from the user directly ("none": typed
// or a bookmark), may. An Origin header, when sent, must name this very
// host: "https://" and the Host the request was sent to (port 443 may be
// left out on either side; names compare case-insensitively). Requests
// that say nothing (scripts, curl) pass.
bool FromThisOrigin(const Request& r);

// `h` for requests FromThisOrigin; any other gets 403 "Fremde Herkunft"
// and `h` does not run, so nothing changes. With `navigation`, a top-level
// navigation (Sec-Fetch-Mode "navigate", a link from another site) passes
// as well: for the page's files, which change nothing.
Handler SameOriginOnly(Handler h, bool navigation = false);

// `h` with headers that keep other sites from framing its pages
// (Content-Security-Policy frame-ancestors 'none', X-Frame-Options DENY).
Handler Unframed(Handler h);

// `h` for a route that acts (moves the mast, calibrates, shuts down, ends a
// session): HEAD and OPTIONS are asked as if they changed nothing, so they
// get 405 with Allow "GET, POST" and `h` does not run. Every other method
// runs it.
Handler CommandOnly(Handler h);

// `h` with Cache-Control no-store: for the endpoints, whose replies are the
// rotator's state of the moment and never to be kept.
Handler NoStore(Handler h);

// Static files from `root` (relative to the working directory at the time of
// each request). The path is percent-decoded ('+' stays '+'); a malformed
// escape, a NUL byte, a ".." segment or any file or folder whose name starts
// with a dot gives 404, and a resolved file (symlinks included) must lie
// inside root, otherwise 404 too. Only regular files are served: a FIFO or a
// device is neither waited for nor read (404). A directory requested with a
// trailing slash answers with its index.html, or 404 when it has none (no
// listings); without the slash it is redirected (301) to the same path with
// the slash. Content types come from the file extension
// (application/octet-stream when unknown). Every reply says Cache-Control
// no-cache; a file's reply carries Last-Modified and a strong ETag from its
// content, and If-None-Match naming it (or, without If-None-Match,
// If-Modified-Since at or after Last-Modified) gives 304. Text, scripts,
// JSON and SVG go out gzip-compressed to clients that accept it (with their
// own ETag and Vary: Accept-Encoding). No range requests. A file is read,
// hashed and compressed once per version: while its inode, size and times
// stay the same it is not read again.
Handler StaticFiles(std::filesystem::path root);

// `data` in the gzip format (RFC 1952), compressed at the highest level; ""
// should compression fail.
std::string Gzip(std::string_view data);

// The Content-Type for a file name by its extension (case-insensitive).
std::string_view ContentTypeFor(std::string_view file_name);

// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"). Parse also
// accepts the obsolete RFC 850 and asctime forms; false on anything else,
// and on a date that time_t or the system clock cannot hold (time_t has 32
// bits on some boards, so there every date after 2038 is refused).
std::string FormatHttpDate(std::chrono::system_clock::time_point t);
std::string FormatHttpDate(std::time_t t);
bool ParseHttpDate(std::string_view text, std::time_t& t);

// Limits the service keeps beyond the header time limit: the standard safe
// form.
struct ServeLimits {
  std::chrono::seconds header_timeout{5};     // whole header within 5 s of the request's start
  std::chrono::seconds handshake_timeout{5};  // TLS handshake within 5 s of the accept
  std::chrono::seconds idle_timeout{120};     // keep-alive connection with no request
  std::chrono::seconds body_timeout{10};      // whole body within 10 s of its header's end
  std::chrono::seconds write_timeout{60};     // safety limit for sending one reply
  // Connections in all, kept by the places of service/places.h. A client
  // that has hung up gives its place away as soon as one is needed. When
  // all are taken, each active ClientGroup has a fair share (the places ÷
  // the active groups, at least 2). A newcomer whose group holds its share
  // competes only with that group's own connections, as at max_per_client;
  // any other takes the place of one nobody uses (neither being answered
  // nor sent a complete request within recent_request: the longest-idle
  // one, else of the group holding the most the one longest in its
  // handshake, header or body), else the idlest connection of the group
  // holding the most above its share, however recently used; otherwise it
  // is closed at once. One being answered never gives way while its client
  // is there.
  std::size_t max_connections = 256;
  std::chrono::seconds recent_request{10};
  // Per ClientGroup; a further one takes the place of that group's own
  // longest-idle keep-alive connection, else it is closed at once. A browser
  // opens at most 6 connections to a site; 12 lets two of them share an
  // address (a NAT, an IPv6 /64) at full speed, while 16 addresses at their
  // limit hold no more than 192 of the 256.
  std::size_t max_per_client = 12;
  std::size_t max_body = 64 * 1024;           // a larger request body gets 413 and the close
  // A header of more bytes or more fields gets 431 and the connection
  // closes. Both count: each field held costs far more than its bytes, so
  // 10,000 tiny fields within the bytes would cost a connection a megabyte.
  std::size_t max_header = 16 * 1024;
  std::size_t max_fields = 100;
};

// How the first bytes of a request stand against the header limits: the
// header is complete (ended by an empty line) within `max_bytes` and with at
// most `max_fields` field lines after the request line; it may still become
// so (Incomplete); or it cannot (TooLarge), which is known as soon as the
// bytes or the lines read so far exceed a limit, so that nothing beyond
// them is ever held. Lines end with LF or CR LF. Scan is called again with
// the same bytes and more after them as they arrive; it looks at each byte
// once.
enum class HeaderScan { Incomplete, Complete, TooLarge };
class HeaderScanner {
 public:
  HeaderScanner(std::size_t max_bytes, std::size_t max_fields)
      : max_bytes_(max_bytes), max_fields_(max_fields) {}
  HeaderScan Scan(std::string_view bytes);

 private:
  std::size_t max_bytes_, max_fields_;
  std::size_t pos_ = 0;    // where the next line starts
  std::size_t lines_ = 0;  // complete lines, the request line included
};

// The client a connection counts against in the per-client limit, as text:
// an IPv4 address itself, also when it comes IPv4-mapped ("::ffff:a.b.c.d"
// gives "a.b.c.d"); any other IPv6 address by its /64 network
// ("2001:db8::1" gives "2001:db8::/64"), since one host commonly holds a
// whole /64. Text that is no address comes back as it is.
std::string ClientGroup(std::string_view ip);

// Listens on addr ("host:port"; empty host = every interface, IPv4 and IPv6;
// "" = ":443"), loads the PEM chain and key and serves the router over HTTPS
// (TLS 1.2 with ECDHE and AES-GCM or ChaCha20-Poly1305 only, TLS 1.3 with
// OpenSSL's suites, key exchange on X25519 or P-256 only, no client
// certificates, HTTP/1.1 keep-alive). Handlers
// run on the connection's strand.
// Blocks while serving; returns only with the error that ended serving
// (listen failure, certificate or key failure, listener failure).
Error ServeTLS(const std::string& addr, const std::string& cert_file, const std::string& key_file,
               const Router& router, const ServeLimits& limits = {});
// The same on a loop shared with other front ends: listens and loads the
// certificate now (returning any failure of these), then serves once the
// loop runs; a failure of the listener later ends the loop with its error.
Error StartTLS(service::IoThreads& loop, const std::string& addr, const std::string& cert_file,
               const std::string& key_file, const Router& router, const ServeLimits& limits = {});

}  // namespace kestrava::web
