#include "web/endpoints.h"

#include <limits>

#include "platform/log.h"
#include "platform/parse_float.h"
#include "platform/process.h"
#include "platform/rig.h"
#include "rotator/rotator.h"

namespace kestrava::web {
namespace {

using rotator::Fault;
using rotator::Outcome;

// A refused operation's reply: 400 for the caller's values, 500 otherwise.
void WriteFailure(ReplyWriter& w, const Outcome& o) {
  WriteError(w, o.text, o.fault == Fault::BadInput ? 400 : 500);
}

}  // namespace

Error StartEndpoints(service::Loop& loop, rotator::Rotator& rotator, const std::string& addr,
                     const std::string& certFile, const std::string& keyFile) {
  // Lives until the process ends, as the router that calls it.
  auto* endpoints = new Endpoints(rotator);
  endpoints->setupHandlers(DefaultRouter());
  log::Printf("🔐 HTTPS-Server läuft auf https://{}{}", HostName(), addr);
  rotator.Start();
  ServeLimits limits;
  if (const std::size_t n = rig::ConnectionsPerClient(); n != 0) limits.max_per_client = n;
  return StartTLS(loop, addr, certFile, keyFile, DefaultRouter(), limits);
}

void Endpoints::setupHandlers(Router& router) {
  auto bind = [this](void (Endpoints::*h)(ReplyWriter&, const Request&)) {
    return [this, h](ReplyWriter& w, const Request& r) { (this->*h)(w, r); };
  };
  // Pages of other sites may link to the page but not frame it, and may not
  // use any endpoint: each one is a GET that an image or a link could send.
  router.Handle("/", SameOriginOnly(Unframed(StaticFiles("web/static")), true));
  router.Handle("/angle", SameOriginOnly(bind(&Endpoints::handleAngle)));
  router.Handle("/settarget", SameOriginOnly(bind(&Endpoints::handleSetTarget)));
  router.Handle("/rotate", SameOriginOnly(bind(&Endpoints::handleRotate)));
  router.Handle("/locator", SameOriginOnly(bind(&Endpoints::handleLocator)));
  router.Handle("/version", SameOriginOnly(bind(&Endpoints::handleVersion)));
  router.Handle("/manual", SameOriginOnly(bind(&Endpoints::handleManual)));
  router.Handle("/shutdown", SameOriginOnly(bind(&Endpoints::handleShutdown)));
  router.Handle("/calibrate", SameOriginOnly(bind(&Endpoints::handleCalibrate)));
}

void Endpoints::handleAngle(ReplyWriter& w, const Request&) {
  const rotator::AngleStatus s = rotator_.Status();
  if (s.failure) return WriteFailure(w, s.failure);
  WriteJson(w, {{"angle", s.angle}, {"target", s.target}, {"voltage", s.volts}});
}

void Endpoints::handleSetTarget(ReplyWriter& w, const Request& r) {
  // Text that is no number is refused by the rotator as a non-finite angle.
  const auto value = ParseFiniteFloat(QueryValue(r, "angle"));
  if (Outcome o = rotator_.SetTarget(value.value_or(std::numeric_limits<double>::quiet_NaN()))) {
    return WriteFailure(w, o);
  }
  WriteEmpty(w);
}

void Endpoints::handleRotate(ReplyWriter& w, const Request& r) {
  if (QueryValue(r, "dir") == "stop") rotator_.Stop();
  WriteEmpty(w);
}

void Endpoints::handleVersion(ReplyWriter& w, const Request&) {
  WriteJson(w, {{"version", rotator_.Version()}});
}

void Endpoints::handleLocator(ReplyWriter& w, const Request& r) {
  const rotator::Bearing b = rotator_.PointAt(QueryValue(r, "from"), QueryValue(r, "to"));
  if (b.failure) return WriteFailure(w, b.failure);
  WriteJson(w, {{"dist", b.dist}, {"target", b.bearing}});
}

void Endpoints::handleManual(ReplyWriter& w, const Request& r) {
  const std::string dir = QueryValue(r, "dir");
  const rotator::Turn turn = dir == "left"    ? rotator::Turn::Left
                             : dir == "right" ? rotator::Turn::Right
                                              : rotator::Turn::None;
  if (Outcome o = rotator_.Manual(turn, QueryValue(r, "hold") == "1")) return WriteFailure(w, o);
  WriteEmpty(w);
}

void Endpoints::handleCalibrate(ReplyWriter& w, const Request& r) {
  const std::string type = QueryValue(r, "type");
  const rotator::CalibrationEnd end = type == "max"   ? rotator::CalibrationEnd::Max
                                      : type == "min" ? rotator::CalibrationEnd::Min
                                                      : rotator::CalibrationEnd::Unknown;
  const rotator::Calibrated c = rotator_.Calibrate(end);
  if (c.failure) return WriteFailure(w, c.failure);
  WriteJson(w, {{"voltage", c.volts}});
}

void Endpoints::handleShutdown(ReplyWriter& w, const Request& r) {
  const std::string action = QueryValue(r, "action");
  const rotator::PowerAction a = action == "shutdown" ? rotator::PowerAction::Shutdown
                                 : action == "reboot" ? rotator::PowerAction::Reboot
                                                      : rotator::PowerAction::Unknown;
  if (Outcome o = rotator_.Power(a)) return WriteFailure(w, o);
  WriteJson(w, {{"status", std::string(a == rotator::PowerAction::Shutdown ? "shutdown initiated"
                                                                           : "reboot initiated")}});
}

}  // namespace kestrava::web
