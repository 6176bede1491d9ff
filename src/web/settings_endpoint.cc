#include "web/settings_endpoint.h"

#include "service/await_done.h"
#include "service/settings.h"

namespace kestrava::web {

boost::asio::awaitable<void> ServeSettings(service::SettingsStore& store, ReplyWriter& w,
                                           const Request& r) {
  if (r.method == "POST" || r.method == "PUT") {
    // The body goes to the store by value: the store checks it at once.
    const service::Change c = co_await service::AwaitDone<service::Change>(
        [&store, &r](auto done) { store.Change(r.body, std::move(done)); });
    if (c.status != 200) {
      // The page translates by the code; the text says which value and why.
      if (c.status == 400) w.SetHeader("Kestrava-Code", "setting-bad");
      if (c.status == 409) w.SetHeader("Kestrava-Code", "setting-fixed");
      WriteError(w, c.error, c.status);
      co_return;
    }
  } else if (r.method != "GET" && r.method != "HEAD") {
    w.SetHeader("Allow", "GET, HEAD, POST, PUT");
    WriteError(w, "Methode nicht erlaubt", 405);
    co_return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.Write(store.ViewJson());
}

}  // namespace kestrava::web
