// The service's HTTP endpoints: each turns its query values into one call of
// the rotator core, awaits it and turns the result into a reply. Nothing
// here moves the motor or keeps state of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/error.h"
#include "web/http.h"

namespace kestrava {
class EventLoop;
}  // namespace kestrava

namespace kestrava::rotator {
class Rotator;
}  // namespace kestrava::rotator

namespace kestrava::service {
class SettingsStore;
}  // namespace kestrava::service

namespace kestrava::web {

class Login;

class Endpoints {
 public:
  explicit Endpoints(rotator::Rotator& rotator) : rotator_(rotator) {}

  // Installs the route table in `router` (the process-wide one for the
  // service). Once per router. With `login`, every route but the login
  // page's needs a session, and /login and /logout are added.
  void SetUpHandlers(Router& router, Login* login = nullptr);

  boost::asio::awaitable<void> HandleAngle(ReplyWriter& w, const Request& r);
  boost::asio::awaitable<void> HandleSetTarget(ReplyWriter& w, const Request& r);
  boost::asio::awaitable<void> HandleRotate(ReplyWriter& w, const Request& r);
  void HandleVersion(ReplyWriter& w, const Request& r);
  boost::asio::awaitable<void> HandleLocator(ReplyWriter& w, const Request& r);
  boost::asio::awaitable<void> HandleManual(ReplyWriter& w, const Request& r);
  boost::asio::awaitable<void> HandleCalibrate(ReplyWriter& w, const Request& r);
  boost::asio::awaitable<void> HandleShutdown(ReplyWriter& w, const Request& r);
  boost::asio::awaitable<void> HandlePark(ReplyWriter& w, const Request& r);

 private:
  rotator::Rotator& rotator_;
};

// Installs the routes and puts the HTTPS listener on addr on `loop`, which
// serves once it runs. The rotator is started by whoever made it
// (Rotator::Start). With a `users_file`, the login guards every route.
// Returns a failure to read the users file, to listen or to load the
// certificate. `loop` and `rotator` live until the process ends.
// The pushed state (/events) and the shared presets ("presets.json") are
// served beside the endpoints, the presets saved on the worker of `control`
// (the rotator's loop). With `settings`, the mast's settings are served
// at /settings (settings_endpoint.h).
Error StartWeb(service::IoThreads& loop, EventLoop& control, rotator::Rotator& rotator,
               const std::string& addr, const std::string& cert_file, const std::string& key_file,
               const std::string& users_file = "", service::SettingsStore* settings = nullptr);

}  // namespace kestrava::web
