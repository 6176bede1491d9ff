/*
 * Judges a request around Beast's parser, keeping no state: a failed read maps to a status line,
 * and a header must pass the framing test before its target is split.
 */
#include "web/https_request.h"

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <string>

namespace kestrava::web::https {
namespace {

namespace bhttp = boost::beast::http;

bool IsHttpCategory(const boost::system::error_code& ec) {
  // Any error of the enum would do here; bad_method only gives access to the category.
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

std::string_view RejectionFor(const boost::system::error_code& ec, bool in_body) {
  if (ec == bhttp::error::body_limit) return "413 Content Too Large";
  if (!in_body && (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)) {
    return "431 Request Header Fields Too Large";
  }
  // These two share the parse errors' category but mean the client closed; socket errors fall
  // outside it and also get no reply.
  if (IsHttpCategory(ec) && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message) {
    return "400 Bad Request";
  }
  return {};
}

bool FramingIsSound(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& req = parser.get();
  if (req.count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) return false;
  const std::size_t hosts = req.count(bhttp::field::host);
  // HTTP/1.0 may omit Host, but two are refused in either version.
  return hosts == 1 || (hosts == 0 && req.version() < 11);
}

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
    // The view now points into rebuilt, which therefore lives outside this block.
    target = rebuilt;
  }
  r.target = std::string(target);
  // Only the first '?' splits: "/a?b?c" gives "/a" and "b?c", both still percent-encoded.
  const std::size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  r.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

}  // namespace kestrava::web::https
