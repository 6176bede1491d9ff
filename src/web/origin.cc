// Which requests may act on the service: a page of another site must not,
// since every endpoint is a GET that any page can send the operator's
// browser to (an image, a link, a form).
#include <algorithm>

#include "web/http.h"

namespace kestrava::web {
namespace {

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// host[:port] without the default port of HTTPS.
std::string_view WithoutDefaultPort(std::string_view authority) {
  if (authority.ends_with(":443")) authority.remove_suffix(4);
  return authority;
}

bool OriginIsHost(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "https://";
  if (host.empty() || origin.size() <= kScheme.size() ||
      !EqualFold(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const std::string_view authority = origin.substr(kScheme.size());
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return EqualFold(WithoutDefaultPort(authority), WithoutDefaultPort(host));
}

}  // namespace

// A request that carries neither header passes. "same-site" and "cross-site" are refused even when
// the Origin would match.
bool FromThisOrigin(const Request& r) {
  const std::string& site = r.sec_fetch_site;
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  return r.origin.empty() || OriginIsHost(r.origin, r.host);
}

Handler SameOriginOnly(Handler h, bool navigation) {
  // The coroutine reaches `h` through the closure, so the returned Handler must outlive every call
  // still in progress. The same holds for the wrappers below.
  return [h = std::move(h), navigation](ReplyWriter& w,
                                        const Request& r) -> boost::asio::awaitable<void> {
    if (FromThisOrigin(r) || (navigation && r.sec_fetch_mode == "navigate")) {
      co_await h(w, r);
    } else {
      WriteError(w, "Fremde Herkunft", 403);
    }
  };
}

Handler Unframed(Handler h) {
  return [h = std::move(h)](ReplyWriter& w, const Request& r) -> boost::asio::awaitable<void> {
    // Set before `h` runs, since SetHeader does nothing once the handler has written its header.
    w.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
    w.SetHeader("X-Frame-Options", "DENY");
    co_await h(w, r);
  };
}

Handler NoStore(Handler h) {
  return [h = std::move(h)](ReplyWriter& w, const Request& r) -> boost::asio::awaitable<void> {
    w.SetHeader("Cache-Control", "no-store");
    co_await h(w, r);
  };
}

Handler CommandOnly(Handler h) {
  return [h = std::move(h)](ReplyWriter& w, const Request& r) -> boost::asio::awaitable<void> {
    // Answered without calling `h`, so a HEAD or OPTIONS request doesn't carry out the command.
    // Allow has to precede WriteError, which fixes the headers.
    if (r.method == "HEAD" || r.method == "OPTIONS") {
      w.SetHeader("Allow", "GET, POST");
      WriteError(w, "Methode nicht erlaubt", 405);
      co_return;
    }
    co_await h(w, r);
  };
}

}  // namespace kestrava::web
