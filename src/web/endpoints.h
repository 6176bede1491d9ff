// The service's HTTP endpoints: each turns its query values into one call of
// the rotator core and the result into a reply. Nothing here moves the
// motor or keeps state of its own.
#pragma once

#include <string>

#include "platform/error.h"
#include "web/http.h"

namespace kestrava::rotator {
class Rotator;
}  // namespace kestrava::rotator

namespace kestrava::web {

class Endpoints {
 public:
  explicit Endpoints(rotator::Rotator& rotator) : rotator_(rotator) {}

  // Installs the route table in `router` (the process-wide one for the
  // service). Once per router.
  void setupHandlers(Router& router);

  void handleAngle(ReplyWriter& w, const Request& r);
  void handleSetTarget(ReplyWriter& w, const Request& r);
  void handleRotate(ReplyWriter& w, const Request& r);
  void handleVersion(ReplyWriter& w, const Request& r);
  void handleLocator(ReplyWriter& w, const Request& r);
  void handleManual(ReplyWriter& w, const Request& r);
  void handleCalibrate(ReplyWriter& w, const Request& r);
  void handleShutdown(ReplyWriter& w, const Request& r);

 private:
  rotator::Rotator& rotator_;
};

// Installs the routes, starts the rotator (first reading, limit watch) and
// puts the HTTPS listener on addr on `loop`, which serves once it runs.
// Returns a failure to listen or to load the certificate. `loop` and
// `rotator` live until the process ends.
Error StartEndpoints(service::Loop& loop, rotator::Rotator& rotator, const std::string& addr,
                     const std::string& certFile, const std::string& keyFile);

}  // namespace kestrava::web
