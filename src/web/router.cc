// The route table: exact paths and one catch-all.
#include "platform/log.h"
#include "web/http.h"

namespace kestrava::web {

Handler Immediate(PlainHandler h) {
  return [h = std::move(h)](ReplyWriter& w, const Request& r) -> boost::asio::awaitable<void> {
    h(w, r);
    co_return;
  };
}

void Router::Handle(std::string path, Handler h) {
  if (routes_.contains(path)) log::Fatalf("http: multiple registrations for {}", path);
  routes_.emplace(std::move(path), std::move(h));
}

boost::asio::awaitable<void> Router::Serve(ReplyWriter& w, const Request& r) const {
  // No reply is ever to be read as another type than it says.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // Routes compare with the decoded path, so "/ver%73ion" is "/version". A
  // path that does not decode matches no route; the catch-all then decides.
  std::string path;
  if (PercentDecode(r.path, false, path) && path != "/") {
    if (auto it = routes_.find(path); it != routes_.end()) {
      co_await it->second(w, r);
      co_return;
    }
  }
  if (auto it = routes_.find(std::string_view("/")); it != routes_.end()) {
    co_await it->second(w, r);
    co_return;
  }
  WriteError(w, "404 page not found", 404);
}

Router& DefaultRouter() {
  // Never destroyed: request tasks may still run while the process ends.
  static Router* router = new Router;
  return *router;
}

}  // namespace kestrava::web
