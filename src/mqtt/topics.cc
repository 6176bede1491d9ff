/*
 * Converts between the rotator's values and MQTT text, with no state kept between calls. A Topics
 * value, built once from a prefix, is the common ground: StateMessages and DiscoveryMessages put
 * its names into outgoing messages and ParseCommand compares incoming topics with them, so both
 * directions agree on the spelling. Failure travels in the return value, as an empty optional or
 * as a Command whose kind is still Invalid. Angles in state payloads and in a target's log text go
 * through Tenths and so carry one decimal alike.
 */
#include "mqtt/topics.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>

#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/parse_float.h"

namespace kestrava::mqtt {

// The parser strips the brackets of an IPv6 host, so they are put back here: host ::1 with port
// 1883 reads [::1]:1883, where the port stays distinguishable.
std::string BrokerUrl::Shown() const {
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

std::optional<BrokerUrl> ParseBrokerUrl(std::string_view text, std::string& why) {
  BrokerUrl url;
  std::string_view rest;
  if (text.starts_with("mqtt://")) {
    rest = text.substr(7);
    url.port = 1883;
  } else if (text.starts_with("mqtts://")) {
    rest = text.substr(8);
    url.port = 8883;
    url.tls = true;
  } else {
    why = "not mqtt://host[:port] or mqtts://host[:port]";
    return std::nullopt;
  }
  // A trailing slash is harmless; a path, a query or user data in the
  // address are not ours to guess at.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // Only one slash was removed above, so "host//" still contains one and is refused.
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    why = "only a host and a port may follow the scheme";
    return std::nullopt;
  }
  // Stays empty when no port is given, and the scheme's default in url.port then survives. That is
  // why a colon with nothing behind it has to be refused separately in both branches.
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      why = "unclosed [";
      return std::nullopt;
    }
    // With "[::1]:1884" the bracket closes at index 4, so the host is the 3 characters from index
    // 1 and ":1884" remains for the port.
    url.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        why = "junk after ]";
        return std::nullopt;
      }
      port = rest.substr(1);
      if (port.empty()) {
        why = "empty port";
        return std::nullopt;
      }
    }
  } else {
    const auto colon = rest.rfind(':');
    // Without a colon the count is npos, and substr then takes the whole rest as the host.
    url.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) {
        why = "empty port";
        return std::nullopt;
      }
    }
  }
  if (url.host.empty()) {
    why = "no host";
    return std::nullopt;
  }
  for (char c : url.host) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed; they would
    // otherwise count as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == '[' || c == ']') {
      why = "bad character in the host";
      return std::nullopt;
    }
  }
  if (!port.empty()) {
    int p = 0;
    // from_chars stops at the first character that is no digit and still reports success, so
    // "1883x" is caught only by comparing `end`. A number too large for int sets `ec`, and "-1"
    // parses but fails the range.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
      why = "port not in 1…65535";
      return std::nullopt;
    }
    url.port = p;
  }
  return url;
}

bool ValidPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  if (prefix.find("//") != std::string_view::npos) return false;
  for (char c : prefix) {
    // Unsigned, so that the bytes of a UTF-8 letter, all 0x80 or higher, pass the control
    // character test.
    const auto u = static_cast<unsigned char>(c);
    if (c == '+' || c == '#' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

namespace {

// Letters, digits, '-' and '_' of a text; the rest dropped.
std::string IdPart(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      out += c;
  }
  return out;
}

// Tenths of a degree, never "-0.0".
std::string Tenths(double v) {
  std::string s = fmt::format("{:.1f}", v);
  // A value such as -0.04 rounds to "-0.0"; -0.06 becomes "-0.1" and keeps its sign.
  if (s == "-0.0") s = "0.0";
  return s;
}

// The comparison with `park` is exact, so "park" appears only when the snapshot's target is the
// very same number as the one passed in, not merely one that prints alike.
const char* GoalText(const rotator::Snapshot& s, double park) {
  switch (s.goal) {
    case rotator::Goal::Target:
      return "target";
    case rotator::Goal::Absolute:
      // The absolute moves: park, or a tracker's positions.
      return s.target == park ? "park" : "tracking";
    case rotator::Goal::Manual:
      return "manual";
    case rotator::Goal::None:
      break;
  }
  return "none";
}

const char* OnOff(bool on) {
  return on ? "ON" : "OFF";
}

}  // namespace

std::string DefaultPrefix(std::string_view host) {
  // Dots go too: "shack.local" gives "kestrava/shacklocal". What IdPart leaves holds no slash or
  // wildcard, so the result passes ValidPrefix.
  std::string h = IdPart(host);
  return "kestrava/" + (h.empty() ? std::string("rotator") : h);
}

// The body must use the member `prefix`, since `p` has been moved from. The topics are plain
// copies: assigning another prefix later doesn't change them.
Topics::Topics(std::string p) : prefix(std::move(p)) {
  availability = prefix + "/availability";
  angle = prefix + "/angle";
  heading = prefix + "/heading";
  target = prefix + "/target";
  goal = prefix + "/goal";
  moving = prefix + "/moving";
  fault = prefix + "/fault";
  calibrated = prefix + "/calibrated";
  state = prefix + "/state";
  commands = prefix + "/cmd/#";
  cmd_target = prefix + "/cmd/target";
  cmd_stop = prefix + "/cmd/stop";
  cmd_park = prefix + "/cmd/park";
  cmd_manual = prefix + "/cmd/manual";
}

std::vector<Message> StateMessages(const Topics& t, const rotator::Snapshot& s,
                                   const rotator::AngleStatus& status, double park) {
  std::vector<Message> out;
  // Either condition leaves out both angle and heading, so the list has 8 messages with a good
  // angle and 6 without.
  const bool angle_ok = !status.failure && std::isfinite(s.angle);
  if (angle_ok) {
    out.push_back({t.angle, Tenths(s.angle)});
    // The compass bearing of the same angle, rounded first so that 359.96
    // reads 0.0 rather than 360.0.
    double tenths = std::round(s.angle * 10);
    // fmod keeps the sign of its first operand, hence the correction. An angle of -12.34 becomes
    // -123 tenths, then 3477, and is published as 347.7; 370 becomes 3700, then 100, and reads
    // 10.0.
    double bearing = std::fmod(tenths, 3600);
    if (bearing < 0) bearing += 3600;
    out.push_back({t.heading, Tenths(bearing / 10)});
  }
  out.push_back({t.target, Tenths(s.target)});
  out.push_back({t.goal, GoalText(s, park)});
  out.push_back({t.moving, OnOff(s.phase != rotator::Phase::Idle)});
  // The latch wins over the fault when both are set, and the state text below uses the same
  // choice.
  const std::string& fault = !s.latch.empty() ? s.latch : s.fault;
  out.push_back({t.fault, fault});
  out.push_back({t.calibrated, OnOff(s.calibrated)});
  // The first condition that holds gives the text, so an uncalibrated rotator with a fault shows
  // the fault, and "OK" requires that none of the four applies.
  std::string text;
  if (status.failure) {
    text = status.failure.text;
  } else if (!std::isfinite(s.angle)) {
    text = "Kein gültiger Winkel";
  } else if (!fault.empty()) {
    text = fault;
  } else if (!s.calibrated) {
    // The reading's own calibration text is preferred; the general one fills in when it is empty.
    text = status.hindrance.calibration.empty() ? std::string(rotator::kNoCalibration.text)
                                                : status.hindrance.calibration;
  } else {
    text = "OK";
  }
  out.push_back({t.state, std::move(text)});
  return out;
}

std::optional<Command> ParseCommand(const Topics& t, std::string_view topic,
                                    std::string_view payload) {
  // Payloads are short words or numbers; blanks and a line feed around them
  // (echo | mosquitto_pub -l) do not count.
  while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r' ||
                              payload.back() == ' ' || payload.back() == '\t'))
    payload.remove_suffix(1);
  while (!payload.empty() && (payload.front() == ' ' || payload.front() == '\t'))
    payload.remove_prefix(1);
  // The kind starts as Invalid, so a branch that sets only `what` reports a bad payload. The empty
  // optional is kept for topics that are no command.
  Command c;
  if (topic == t.cmd_target) {
    auto deg = ParseFiniteFloat(payload);
    if (!deg) {
      // The payload is whatever a publisher sent, so it passes through log::Untrusted before it
      // becomes part of a log text. A parsed number is printed afresh instead.
      c.what = "Ziel „" + log::Untrusted(payload) + "“";
      return c;
    }
    c.kind = Command::Kind::Target;
    c.degrees = *deg;
    c.what = "Ziel " + Tenths(*deg) + "°";
    return c;
  }
  if (topic == t.cmd_stop) {
    // Any payload: Home Assistant's button sends PRESS, a script anything.
    c.kind = Command::Kind::Stop;
    c.what = "STOP";
    return c;
  }
  if (topic == t.cmd_park) {
    c.kind = Command::Kind::Park;
    c.what = "Parken";
    return c;
  }
  if (topic == t.cmd_manual) {
    // Folding makes "LEFT" and "Left" work as well; with another word the turn stays None and the
    // kind Invalid.
    const std::string word = LowerAscii(payload);
    if (word == "left" || word == "right") {
      c.kind = Command::Kind::Manual;
      c.turn = word == "left" ? rotator::Turn::Left : rotator::Turn::Right;
      c.what = word == "left" ? "Manuell nach links" : "Manuell nach rechts";
    } else {
      c.what = "Manuell „" + log::Untrusted(payload) + "“";
    }
    return c;
  }
  // The wildcard subscription P/cmd/# also matches topics that have no branch here, such as
  // P/cmd/other.
  return std::nullopt;
}

std::vector<Message> DiscoveryMessages(const Topics& t, std::string_view discovery_prefix,
                                       std::string_view host, std::string_view version) {
  namespace json = boost::json;
  // One device per prefix: its identifiers and the entities' unique ids come
  // from the prefix, so two rotators on one broker never mix.
  std::string node;
  // Slashes become underscores before IdPart would drop them, so "a/b" and "ab" give different
  // nodes; "kestrava/shack" becomes "kestrava_shack".
  for (char c : t.prefix) node += c == '/' ? '_' : c;
  node = IdPart(node);
  // A valid prefix may consist only of characters IdPart drops, for instance non-ASCII letters.
  if (node.empty()) node = "kestrava";
  json::object device{
      {"identifiers", json::array{json::string(node)}},
      {"name", "Kestrava " + std::string(host)},
      {"manufacturer", "Kestrava"},
      {"model", "Antennenrotor-Steuerung"},
      {"sw_version", std::string(version)},
  };
  // The fields the entities have in common. Each carries the full device object, because Home
  // Assistant groups entities by the device identifiers in their separate messages.
  auto entity = [&](std::string_view object, std::string_view name) {
    return json::object{
        {"name", name},
        {"unique_id", node + "_" + std::string(object)},
        {"availability_topic", t.availability},
        {"payload_available", kOnline},
        {"payload_not_available", kOffline},
        {"device", device},
    };
  };
  std::vector<Message> out;
  // `object` must be the name also given to entity(), so that topic and unique id match. With the
  // discovery prefix "homeassistant", the heading goes to
  // homeassistant/sensor/kestrava_shack/heading/config.
  auto add = [&](std::string_view component, std::string_view object, json::object o) {
    out.push_back({fmt::format("{}/{}/{}/{}/config", discovery_prefix, component, node, object),
                   json::serialize(o)});
  };

  json::object heading = entity("heading", "Richtung");
  heading["state_topic"] = t.heading;
  heading["unit_of_measurement"] = "°";
  heading["state_class"] = "measurement";
  heading["suggested_display_precision"] = 1;
  heading["icon"] = "mdi:compass-outline";
  add("sensor", "heading", std::move(heading));

  json::object target = entity("target", "Ziel");
  target["command_topic"] = t.cmd_target;
  target["state_topic"] = t.target;
  // The span is more than one turn: 10 and 370 are the same bearing but different targets.
  target["min"] = -90;
  target["max"] = 450;
  target["step"] = 1;
  target["mode"] = "box";
  target["unit_of_measurement"] = "°";
  target["qos"] = 1;
  // A retained command would be delivered again at a new subscription and could start an old move.
  target["retain"] = false;
  target["icon"] = "mdi:target";
  add("number", "target", std::move(target));

  json::object stop = entity("stop", "STOP");
  stop["command_topic"] = t.cmd_stop;
  stop["payload_press"] = "PRESS";
  stop["qos"] = 1;
  stop["retain"] = false;
  stop["icon"] = "mdi:stop-circle";
  add("button", "stop", std::move(stop));

  json::object park = entity("park", "Parken");
  park["command_topic"] = t.cmd_park;
  // ParseCommand decides on park by the topic alone, so this text carries no meaning there.
  park["payload_press"] = "PRESS";
  park["qos"] = 1;
  park["retain"] = false;
  park["icon"] = "mdi:parking";
  add("button", "park", std::move(park));

  json::object moving = entity("moving", "Bewegung");
  moving["state_topic"] = t.moving;
  // These two words must stay the ones OnOff produces, or the sensor would not recognise the
  // payloads.
  moving["payload_on"] = "ON";
  moving["payload_off"] = "OFF";
  moving["device_class"] = "moving";
  add("binary_sensor", "moving", std::move(moving));

  json::object state = entity("state", "Zustand");
  state["state_topic"] = t.state;
  state["icon"] = "mdi:information-outline";
  add("sensor", "state", std::move(state));
  return out;
}

}  // namespace kestrava::mqtt
