// Starts the whole web side: the login, the endpoints, the pushed state and
// the presets behind the HTTPS listener.
// Apart from the endpoints themselves, so that what serves requests builds
// without the transport.
#include "platform/log.h"
#include "platform/process.h"
#include "platform/rig.h"
#include "service/io_threads.h"
#include "web/endpoints.h"
#include "web/events.h"
#include "web/login.h"
#include "web/presets.h"
#include "web/settings_endpoint.h"

namespace kestrava::web {

Error StartWeb(service::IoThreads& loop, EventLoop& control, rotator::Rotator& rotator,
               const std::string& addr, const std::string& cert_file, const std::string& key_file,
               const std::string& users_file, service::SettingsStore* settings) {
  // These live until the process ends, as the router that calls them.
  Login* login = nullptr;
  if (!users_file.empty()) {
    login = new Login(users_file);
    if (Error e = login->Load()) return e;
  }
  auto* endpoints = new Endpoints(rotator);
  endpoints->SetUpHandlers(DefaultRouter(), login);
  auto api = [login](Handler h) {
    return NoStore(SameOriginOnly(login ? login->Guard(std::move(h), {}) : std::move(h)));
  };
  auto* presets = new Presets("presets.json", control);
  auto* events = new std::shared_ptr<Events>(Events::Make(
      rotator, loop.Context().get_executor(), [presets] { return presets->Generation(); }));
  DefaultRouter().Handle("/events", api([events](ReplyWriter& w, const Request& r) {
                           return (*events)->Serve(w, r);
                         }));
  DefaultRouter().Handle("/presets", api([presets](ReplyWriter& w, const Request& r) {
                           return presets->Serve(w, r);
                         }));
  if (settings) {
    DefaultRouter().Handle("/settings", api([settings](ReplyWriter& w, const Request& r) {
                             return ServeSettings(*settings, w, r);
                           }));
  }
  // The machine's name stands in only where the address names no host.
  const std::string shown = addr.empty() ? ":443" : addr;
  log::Printf("🔐 HTTPS-Server läuft auf https://{}{}", shown.starts_with(':') ? HostName() : "",
              shown);
  ServeLimits limits;
  if (const std::size_t n = rig::ConnectionsPerClient(); n != 0) limits.max_per_client = n;
  return StartTLS(loop, addr, cert_file, key_file, DefaultRouter(), limits);
}

}  // namespace kestrava::web
