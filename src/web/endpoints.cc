#include "web/endpoints.h"

#include <limits>

#include "platform/jsonnum.h"
#include "platform/log.h"
#include "platform/parse_float.h"
#include "rotator/rotator.h"
#include "service/await_done.h"
#include "web/login.h"

namespace kestrava::web {
namespace {

using boost::asio::awaitable;
using rotator::Fault;
using rotator::Outcome;
using service::AwaitDone;

// What the queries ask for. Anything unknown is passed on as such: the core
// refuses it with its own text.

double AngleOf(const Request& r) {
  // Text that is no number is refused by the rotator as a non-finite angle.
  return ParseFiniteFloat(QueryValue(r, "angle"))
      .value_or(std::numeric_limits<double>::quiet_NaN());
}

rotator::Turn TurnOf(const Request& r) {
  const std::string dir = QueryValue(r, "dir");
  return dir == "left"    ? rotator::Turn::Left
         : dir == "right" ? rotator::Turn::Right
                          : rotator::Turn::None;
}

rotator::ManualKind ManualKindOf(const Request& r) {
  return QueryValue(r, "hold") == "1" ? rotator::ManualKind::DeadMan : rotator::ManualKind::Page;
}

rotator::CalibrationEnd CalibrationEndOf(const Request& r) {
  const std::string type = QueryValue(r, "type");
  return type == "max"   ? rotator::CalibrationEnd::Max
         : type == "min" ? rotator::CalibrationEnd::Min
                         : rotator::CalibrationEnd::Unknown;
}

rotator::PowerAction PowerActionOf(const Request& r) {
  const std::string action = QueryValue(r, "action");
  return action == "shutdown" ? rotator::PowerAction::Shutdown
         : action == "reboot" ? rotator::PowerAction::Reboot
                              : rotator::PowerAction::Unknown;
}

// The replies to the core's results.

// A refused operation's reply: 400 for the caller's values, 409 for what
// the rotator will not do as things stand, 500 otherwise. The text is the
// body; its stable code, which the page translates, goes in a header.
void WriteFailure(ReplyWriter& w, const Outcome& o) {
  if (!o.code.empty()) w.SetHeader("Kestrava-Code", o.code);
  WriteError(w, o.text, o.fault == Fault::BadInput ? 400 : o.fault == Fault::Refused ? 409 : 500);
}

void WriteDone(ReplyWriter& w, const Outcome& o) {
  if (o) return WriteFailure(w, o);
  WriteEmpty(w);
}

// What holds the rotator back comes with the status, each member only when
// it applies, so the page can say so and how to clear it.
void WriteStatus(ReplyWriter& w, const rotator::AngleStatus& s) {
  if (s.failure) return WriteFailure(w, s.failure);
  std::vector<JsonMember> members{{"angle", s.angle}, {"target", s.target}, {"voltage", s.volts}};
  const rotator::Hindrance& h = s.hindrance;
  if (!h.calibration.empty()) members.push_back({"calibration", h.calibration});
  if (!h.guard.empty()) members.push_back({"guard", h.guard});
  if (!h.ended.empty()) members.push_back({"ended", h.ended});
  if (!s.coasting.empty()) members.push_back({"coasting", s.coasting});
  WriteJson(w, std::move(members));
}

void WriteBearing(ReplyWriter& w, const rotator::Bearing& b) {
  if (b.failure) return WriteFailure(w, b.failure);
  WriteJson(w, {{"dist", b.dist}, {"target", b.bearing}});
}

void WriteCalibrated(ReplyWriter& w, const rotator::Calibrated& c) {
  if (c.failure) return WriteFailure(w, c.failure);
  WriteJson(w, {{"voltage", c.volts}});
}

// The points as the page lists them: {"points":[{"degrees":…,"volts":…}],
// "voltage":…}.
void WritePoints(ReplyWriter& w, const rotator::Calibrated& c) {
  if (c.failure) return WriteFailure(w, c.failure);
  std::string text = "{\"points\":[";
  for (std::size_t i = 0; i < c.points.size(); ++i) {
    std::string item;
    if (!EncodeJsonObject({{"degrees", c.points[i].degrees}, {"volts", c.points[i].volts}}, item)) {
      continue;
    }
    item.pop_back();  // its line feed
    if (i) text += ',';
    text += item;
  }
  text += "],\"voltage\":" + JsonNumber(c.volts) + "}\n";
  w.SetHeader("Content-Type", "application/json");
  w.Write(text);
}

void WritePower(ReplyWriter& w, rotator::PowerAction a, const Outcome& o) {
  if (o) return WriteFailure(w, o);
  WriteJson(w, {{"status", std::string(a == rotator::PowerAction::Shutdown ? "shutdown initiated"
                                                                           : "reboot initiated")}});
}

}  // namespace

void Endpoints::SetUpHandlers(Router& router, Login* login) {
  auto bind = [this](awaitable<void> (Endpoints::*h)(ReplyWriter&, const Request&)) -> Handler {
    return [this, h](ReplyWriter& w, const Request& r) { return (this->*h)(w, r); };
  };
  // With the login, only its page's own files and its endpoints are open
  // to everyone.
  auto guard = [login](Handler h, std::vector<std::string> open = {}) {
    return login ? login->Guard(std::move(h), std::move(open)) : h;
  };
  // Pages of other sites may link to the page but not frame it, and may not
  // use any endpoint: each one is a GET that an image or a link could send.
  router.Handle(
      "/", SameOriginOnly(
               Unframed(guard(StaticFiles("web/static"),
                              {"/login.html", "/login.js", "/login.css", "/i18n.js", "/icon.svg"})),
               true));
  // The endpoints' replies are the state of the moment: never kept.
  auto api = [&guard](Handler h) { return NoStore(SameOriginOnly(guard(std::move(h)))); };
  if (login) {
    router.Handle("/login", NoStore(SameOriginOnly([login](ReplyWriter& w, const Request& r) {
                    return login->HandleLogin(w, r);
                  })));
    router.Handle("/logout",
                  NoStore(SameOriginOnly(CommandOnly(Immediate(
                      [login](ReplyWriter& w, const Request& r) { login->HandleLogout(w, r); })))));
  }
  // Reading routes answer any method alike; the routes that act refuse HEAD
  // and OPTIONS, which clients and proxies send as if they changed nothing.
  auto command = [&api](Handler h) { return api(CommandOnly(std::move(h))); };
  router.Handle("/angle", api(bind(&Endpoints::HandleAngle)));
  router.Handle("/settarget", command(bind(&Endpoints::HandleSetTarget)));
  router.Handle("/rotate", command(bind(&Endpoints::HandleRotate)));
  router.Handle("/locator", command(bind(&Endpoints::HandleLocator)));
  router.Handle("/version",
                api(Immediate([this](ReplyWriter& w, const Request& r) { HandleVersion(w, r); })));
  router.Handle("/manual", command(bind(&Endpoints::HandleManual)));
  router.Handle("/shutdown", command(bind(&Endpoints::HandleShutdown)));
  router.Handle("/calibrate", command(bind(&Endpoints::HandleCalibrate)));
  router.Handle("/park", command(bind(&Endpoints::HandlePark)));
}

awaitable<void> Endpoints::HandlePark(ReplyWriter& w, const Request&) {
  // As the network protocol's park command: an absolute angle.
  WriteDone(w, co_await AwaitDone<Outcome>([this](auto done) { rotator_.Park(std::move(done)); }));
}

awaitable<void> Endpoints::HandleAngle(ReplyWriter& w, const Request&) {
  WriteStatus(w, co_await AwaitDone<rotator::AngleStatus>(
                     [this](auto done) { rotator_.Status(std::move(done)); }));
}

awaitable<void> Endpoints::HandleSetTarget(ReplyWriter& w, const Request& r) {
  const double angle = AngleOf(r);
  WriteDone(w, co_await AwaitDone<Outcome>(
                   [this, angle](auto done) { rotator_.SetTarget(angle, std::move(done)); }));
}

awaitable<void> Endpoints::HandleRotate(ReplyWriter& w, const Request& r) {
  // STOP always answers empty, whatever its reading gave.
  if (QueryValue(r, "dir") == "stop") {
    co_await AwaitDone<Outcome>([this](auto done) { rotator_.Stop(std::move(done)); });
  }
  WriteEmpty(w);
}

void Endpoints::HandleVersion(ReplyWriter& w, const Request&) {
  WriteJson(w, {{"version", rotator_.Version()}});
}

awaitable<void> Endpoints::HandleLocator(ReplyWriter& w, const Request& r) {
  WriteBearing(w, co_await AwaitDone<rotator::Bearing>(
                      // The texts are taken inside the call, which runs before the
                      // handler's frame can go: a string captured by value would be
                      // moved through the coroutine frames, which GCC 12 gets wrong
                      // for short strings.
                      [this, &r](auto done) {
                        rotator_.PointAt(QueryValue(r, "from"), QueryValue(r, "to"),
                                         std::move(done));
                      }));
}

awaitable<void> Endpoints::HandleManual(ReplyWriter& w, const Request& r) {
  const rotator::Turn turn = TurnOf(r);
  const rotator::ManualKind kind = ManualKindOf(r);
  WriteDone(w, co_await AwaitDone<Outcome>([this, turn, kind](auto done) {
              rotator_.Manual(turn, kind, std::move(done));
            }));
}

awaitable<void> Endpoints::HandleCalibrate(ReplyWriter& w, const Request& r) {
  // The points between the ends: "the mast is now at angle", its removal,
  // and the list.
  // Only plain values in the operation: with a string captured by the
  // lambda in the co_await expression, g++ 12's build freed it twice.
  const std::string type = QueryValue(r, "type");
  const int points_op = type == "point" ? 1 : type == "remove" ? 2 : type == "points" ? 3 : 0;
  if (points_op != 0) {
    const double angle = AngleOf(r);
    WritePoints(w, co_await AwaitDone<rotator::Calibrated>([this, points_op, angle](auto done) {
      if (points_op == 1) return rotator_.CalibratePoint(angle, std::move(done));
      if (points_op == 2) return rotator_.RemoveCalibrationPoint(angle, std::move(done));
      rotator_.CalibrationPoints(std::move(done));
    }));
    co_return;
  }
  const rotator::CalibrationEnd end = CalibrationEndOf(r);
  WriteCalibrated(w, co_await AwaitDone<rotator::Calibrated>(
                         [this, end](auto done) { rotator_.Calibrate(end, std::move(done)); }));
}

awaitable<void> Endpoints::HandleShutdown(ReplyWriter& w, const Request& r) {
  const rotator::PowerAction a = PowerActionOf(r);
  WritePower(w, a, co_await AwaitDone<Outcome>([this, a](auto done) {
               rotator_.Power(a, std::move(done));
             }));
}

}  // namespace kestrava::web
