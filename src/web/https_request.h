// How a request's bytes are judged before its handler sees it: the reply to
// one that could not be read, framing that must not be guessed at, and the
// target split into path and query.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

#include "web/http.h"

namespace kestrava::web::https {

// The reply to a request that could not be read, or "" when the client went
// away or was too slow and gets none.
std::string_view RejectionFor(const boost::system::error_code& ec, bool in_body);

// Framing the parser lets through but that must not be guessed at: a
// Transfer-Encoding whose last coding is not chunked leaves the body's end
// unknown (the bytes after the header would otherwise be read as the next
// request), and HTTP/1.1 needs exactly one Host.
bool FramingIsSound(
    const boost::beast::http::request_parser<boost::beast::http::string_body>& parser);

// Fills path and query from the request target: origin form, or absolute
// form as a proxy would send it, parsed once ("https://host/version?x" gives
// "/version?x"). False when no path starting with '/' comes out of it
// ("a:a:/version", "*", "host:443").
bool SplitTarget(std::string_view target, Request& r);

}  // namespace kestrava::web::https
