// The MQTT front end's pure part: broker addresses, prefixes, the state
// payloads, commands from messages, and the discovery messages read as
// Home Assistant reads them.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "mqtt/topics.h"

namespace kestrava::mqtt {
namespace {

// The two schemes differ in the port they imply and in TLS: without a port, mqtt gives 1883 in the
// clear and mqtts gives 8883 with TLS. A port in the text overrides the default and leaves the TLS
// flag to the scheme. A lone trailing slash is accepted, and an IPv6 host comes back without its
// brackets.
TEST(MqttBrokerUrl, AcceptsHostsPortsAndSchemes) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    bool tls;
  } cases[] = {
      {"mqtt://broker.local", "broker.local", 1883, false},
      {"mqtt://broker.local:1884", "broker.local", 1884, false},
      {"mqtts://broker.local", "broker.local", 8883, true},
      {"mqtts://10.0.0.2:9000/", "10.0.0.2", 9000, true},
      {"mqtt://[::1]:1883", "::1", 1883, false},
      {"mqtt://[fe80::1]", "fe80::1", 1883, false},
  };
  for (const Case& c : cases) {
    std::string why;
    auto url = ParseBrokerUrl(c.text, why);
    ASSERT_TRUE(url) << c.text << ": " << why;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->tls, c.tls) << c.text;
  }
  std::string why;
  // Shown puts the brackets back that host has lost; without them the port could not be told from
  // the last group of the IPv6 address.
  EXPECT_EQ(ParseBrokerUrl("mqtt://[::1]:1883", why)->Shown(), "[::1]:1883");
}

// Ports 0 and 65536 lie just outside the usable range 1 to 65535. A path after the host is
// refused, although the bare slash of the test above passes, and so are credentials and a query.
TEST(MqttBrokerUrl, RefusesWhatItCannotUse) {
  for (const char* text :
       {"", "broker.local", "tcp://broker:1883", "http://broker", "mqtt://", "mqtt://:1883",
        "mqtt://broker:", "mqtt://broker:0", "mqtt://broker:65536", "mqtt://broker:12x",
        "mqtt://user:pw@broker", "mqtt://broker/topic", "mqtt://broker?x=1", "mqtt://[::1",
        "mqtt://[::1]x", "mqtt://bro ker"}) {
    // A fresh string for each text, so that a reason left by the previous one cannot satisfy the
    // check that this refusal gives its own.
    std::string why;
    EXPECT_FALSE(ParseBrokerUrl(text, why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

// Characters that do not suit a topic level are dropped, not replaced: "pi.local" becomes
// "pilocal". If nothing is left, as with "+#/", the fallback name "rotator" keeps the prefix from
// ending in an empty level.
TEST(MqttPrefix, DefaultAndValidity) {
  EXPECT_EQ(DefaultPrefix("shack-pi"), "kestrava/shack-pi");
  EXPECT_EQ(DefaultPrefix("pi.local"), "kestrava/pilocal");
  EXPECT_EQ(DefaultPrefix("+#/"), "kestrava/rotator");
  EXPECT_TRUE(ValidPrefix("kestrava/shack"));
  EXPECT_TRUE(ValidPrefix("station/dl1abc/rotor"));
  // An empty level at the start, middle or end is refused, and so are the MQTT wildcards + and #,
  // which may stand in subscriptions but not in a topic one publishes to.
  for (const char* bad : {"", "/kestrava", "kestrava/", "a//b", "a/+/b", "a/#", "a\nb"})
    EXPECT_FALSE(ValidPrefix(bad)) << bad;
}

// Turns the message list into topic and payload pairs, so the tests do not depend on the order of
// the messages. A topic sent twice is reported here, because the map would keep just the later
// payload.
std::map<std::string, std::string> AsMap(const std::vector<Message>& ms) {
  std::map<std::string, std::string> out;
  for (const auto& m : ms) {
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns a map.
    EXPECT_FALSE(out.contains(m.topic)) << m.topic << " twice";
    out[m.topic] = m.payload;
  }
  return out;
}

TEST(MqttState, PayloadsOfTheSnapshot) {
  const Topics t("k/r");
  rotator::Snapshot s;
  s.reading_ok = true;
  s.calibrated = true;
  s.angle = -12.34;  // in the overlap: the compass says 347.7
  s.target = 200;
  s.goal = rotator::Goal::Target;
  s.phase = rotator::Phase::Driving;
  auto m = AsMap(StateMessages(t, s, {}, 0));
  EXPECT_EQ(m["k/r/angle"], "-12.3");
  EXPECT_EQ(m["k/r/heading"], "347.7");
  EXPECT_EQ(m["k/r/target"], "200.0");
  EXPECT_EQ(m["k/r/goal"], "target");
  EXPECT_EQ(m["k/r/moving"], "ON");
  EXPECT_EQ(m["k/r/fault"], "");
  EXPECT_EQ(m["k/r/calibrated"], "ON");
  EXPECT_EQ(m["k/r/state"], "OK");

  // Headings round before they wrap, and never read "-0.0".
  struct Case {
    double angle;
    const char* heading;
  } cases[] = {{359.96, "0.0"}, {-0.01, "0.0"}, {360, "0.0"},     {450, "90.0"},
               {-90, "270.0"},  {0.04, "0.0"},  {123.45, "123.5"}};
  // 359.96 shows why the order matters: rounded first it becomes 360.0 and wraps to 0.0, while
  // wrapped first it would stay below 360 and then print as "360.0".
  for (const Case& c : cases) {
    s.angle = c.angle;
    EXPECT_EQ(AsMap(StateMessages(t, s, {}, 0))["k/r/heading"], c.heading) << c.angle;
  }
}

// One snapshot is changed step by step, so each check also rests on the fields set before it.
TEST(MqttState, GoalsFaultsAndTheStateText) {
  const Topics t("k/r");
  rotator::Snapshot s;
  s.calibrated = true;
  s.angle = 10;
  s.target = 30;
  s.goal = rotator::Goal::Absolute;
  // The last argument is the park position. An Absolute goal reads "park" when the target equals
  // it, here 30 and 30, and "tracking" when it does not, as with 0 in the next check.
  EXPECT_EQ(AsMap(StateMessages(t, s, {}, 30))["k/r/goal"], "park");
  EXPECT_EQ(AsMap(StateMessages(t, s, {}, 0))["k/r/goal"], "tracking");
  s.goal = rotator::Goal::Manual;
  EXPECT_EQ(AsMap(StateMessages(t, s, {}, 0))["k/r/goal"], "manual");
  s.goal = rotator::Goal::None;
  EXPECT_EQ(AsMap(StateMessages(t, s, {}, 0))["k/r/goal"], "none");

  // A latched guard goes before the end of the last move.
  s.fault = "Endanschlag";
  s.latch = "Rotor blockiert";
  auto m = AsMap(StateMessages(t, s, {}, 0));
  EXPECT_EQ(m["k/r/fault"], "Rotor blockiert");
  EXPECT_EQ(m["k/r/state"], "Rotor blockiert");
  // The fault text is still set, so clearing the latch alone brings it back into the state.
  s.latch.clear();
  EXPECT_EQ(AsMap(StateMessages(t, s, {}, 0))["k/r/state"], "Endanschlag");
  s.fault.clear();
  s.calibrated = false;
  m = AsMap(StateMessages(t, s, {}, 0));
  EXPECT_EQ(m["k/r/calibrated"], "OFF");
  EXPECT_EQ(m["k/r/state"], rotator::kNoCalibration.text);

  // No angle from a failed reading or a broken calibration: the text says why.
  rotator::AngleStatus failed;
  // The failure comes in beside the snapshot, whose angle is still 10: that old value must not be
  // published. The snapshot is also still uncalibrated, so this shows that the failure's text goes
  // before the one for the missing calibration.
  failed.failure = {rotator::Fault::Failed, "I2C-Lesefehler"};
  m = AsMap(StateMessages(t, s, failed, 0));
  EXPECT_FALSE(m.contains("k/r/angle"));
  EXPECT_FALSE(m.contains("k/r/heading"));
  EXPECT_EQ(m["k/r/state"], "I2C-Lesefehler");
  // Here no failure is passed, and the NaN alone must hold back the angle. The target does not
  // depend on the reading and is still sent.
  s.angle = std::numeric_limits<double>::quiet_NaN();
  m = AsMap(StateMessages(t, s, {}, 0));
  EXPECT_FALSE(m.contains("k/r/angle"));
  EXPECT_EQ(m["k/r/target"], "30.0");
}

// ParseCommand has two ways to say no: an empty result for a topic that is not a command of this
// prefix, and Kind::Invalid for a command topic whose payload is unusable. Space around a payload
// and the case of a direction do not matter.
TEST(MqttCommands, FromTopicAndPayload) {
  const Topics t("k/r");
  using K = Command::Kind;
  struct Case {
    const char* topic;
    const char* payload;
    K kind;
    // Compared for Target rows alone, as turn is for Manual rows; elsewhere the 0 and None are
    // fillers.
    double degrees;
    rotator::Turn turn;
  } cases[] = {
      {"k/r/cmd/target", "120", K::Target, 120, rotator::Turn::None},
      {"k/r/cmd/target", " -90.5\n", K::Target, -90.5, rotator::Turn::None},
      {"k/r/cmd/target", "1e2", K::Target, 100, rotator::Turn::None},
      {"k/r/cmd/target", "", K::Invalid, 0, rotator::Turn::None},
      {"k/r/cmd/target", "nan", K::Invalid, 0, rotator::Turn::None},
      {"k/r/cmd/target", "inf", K::Invalid, 0, rotator::Turn::None},
      {"k/r/cmd/target", "12 Grad", K::Invalid, 0, rotator::Turn::None},
      {"k/r/cmd/stop", "PRESS", K::Stop, 0, rotator::Turn::None},
      {"k/r/cmd/stop", "", K::Stop, 0, rotator::Turn::None},
      {"k/r/cmd/park", "PRESS", K::Park, 0, rotator::Turn::None},
      {"k/r/cmd/manual", "left", K::Manual, 0, rotator::Turn::Left},
      {"k/r/cmd/manual", "RIGHT\n", K::Manual, 0, rotator::Turn::Right},
      {"k/r/cmd/manual", "up", K::Invalid, 0, rotator::Turn::None},
  };
  for (const Case& c : cases) {
    auto cmd = ParseCommand(t, c.topic, c.payload);
    ASSERT_TRUE(cmd) << c.topic << " " << c.payload;
    EXPECT_EQ(cmd->kind, c.kind) << c.topic << " " << c.payload;
    if (c.kind == K::Target) {
      // Exact comparison works because 120, -90.5 and 100 have exact binary representations.
      EXPECT_EQ(cmd->degrees, c.degrees) << c.payload;
    }
    if (c.kind == K::Manual) {
      EXPECT_EQ(cmd->turn, c.turn) << c.payload;
    }
    EXPECT_FALSE(cmd->what.empty());
  }
  // Not ours: other prefixes, the state topics, deeper levels.
  for (const char* topic : {"k/r/target", "k/x/cmd/stop", "k/r/cmd/stop/x", "k/r/cmd", "k/r/cmd/"})
    EXPECT_FALSE(ParseCommand(t, topic, "1")) << topic;
  // An outside text shows in the log line escaped.
  EXPECT_EQ(ParseCommand(t, "k/r/cmd/target", "1\x1b[2J")->what.find('\x1b'), std::string::npos);
}

// What Home Assistant needs of each discovery message: a config topic
// <prefix>/<component>/<node>/<object>/config, a unique id, the device with
// its identifiers, the availability topic, and the keys of its component.
TEST(MqttDiscovery, ReadAsHomeAssistantReadsIt) {
  const Topics t("kestrava/shack");
  const auto messages = DiscoveryMessages(t, "homeassistant", "shack", "2.5 vom 01.01.2027");
  std::set<std::string> unique_ids, components;
  std::string identifiers;
  for (const Message& m : messages) {
    SCOPED_TRACE(m.topic);
    ASSERT_TRUE(m.topic.starts_with("homeassistant/"));
    ASSERT_TRUE(m.topic.ends_with("/config"));
    // 14 is the length of "homeassistant/", which the assertion above has ensured. For
    // "homeassistant/sensor/..." the next slash is at 20, so six characters are taken: "sensor".
    const std::string component = m.topic.substr(14, m.topic.find('/', 14) - 14);
    boost::json::object o = boost::json::parse(m.payload).as_object();
    ASSERT_TRUE(o.contains("unique_id"));
    EXPECT_TRUE(unique_ids.insert(std::string(o["unique_id"].as_string())).second);
    EXPECT_EQ(o["availability_topic"].as_string(), t.availability);
    EXPECT_EQ(o["payload_available"].as_string(), "online");
    EXPECT_EQ(o["payload_not_available"].as_string(), "offline");
    const auto& dev = o["device"].as_object();
    EXPECT_EQ(dev.at("name").as_string(), "Kestrava shack");
    EXPECT_EQ(dev.at("sw_version").as_string(), "2.5 vom 01.01.2027");
    EXPECT_TRUE(dev.contains("model"));
    const std::string ids = boost::json::serialize(dev.at("identifiers"));
    // The first message sets the identifiers that the later ones must repeat, since Home Assistant
    // groups entities into a device by them.
    if (identifiers.empty()) identifiers = ids;
    EXPECT_EQ(ids, identifiers) << "one device for every entity";
    const std::string object = std::string(o["unique_id"].as_string());
    // The part of the unique id after its last underscore names the entity, which gives entries
    // such as "sensor:heading" for the set compared at the end.
    components.insert(component + ":" + object.substr(object.rfind('_') + 1));
    // Must come before the plain sensor branch below, which would otherwise take the heading too
    // and expect the state topic of it.
    if (component == "sensor" && object.ends_with("heading")) {
      EXPECT_EQ(o["state_topic"].as_string(), t.heading);
      EXPECT_EQ(o["unit_of_measurement"].as_string(), "°");
    } else if (component == "number") {
      EXPECT_EQ(o["command_topic"].as_string(), t.cmd_target);
      EXPECT_EQ(o["state_topic"].as_string(), t.target);
      EXPECT_EQ(o["min"].to_number<double>(), -90);
      EXPECT_EQ(o["max"].to_number<double>(), 450);
      EXPECT_EQ(o["step"].to_number<double>(), 1);
      EXPECT_EQ(o["mode"].as_string(), "box");
      EXPECT_EQ(o["unit_of_measurement"].as_string(), "°");
    } else if (component == "button") {
      // Either command passes here; that both buttons exist follows from the set compared after
      // the loop.
      EXPECT_TRUE(o["command_topic"].as_string() == t.cmd_stop ||
                  o["command_topic"].as_string() == t.cmd_park);
      EXPECT_EQ(o["payload_press"].as_string(), "PRESS");
    } else if (component == "binary_sensor") {
      EXPECT_EQ(o["state_topic"].as_string(), t.moving);
      EXPECT_EQ(o["device_class"].as_string(), "moving");
      EXPECT_EQ(o["payload_on"].as_string(), "ON");
      EXPECT_EQ(o["payload_off"].as_string(), "OFF");
    } else if (component == "sensor") {
      EXPECT_EQ(o["state_topic"].as_string(), t.state);
    }
  }
  // Catches a missing entity as well as an additional one, including a component that none of the
  // branches above knows.
  EXPECT_EQ(components, (std::set<std::string>{"binary_sensor:moving", "button:park", "button:stop",
                                               "number:target", "sensor:heading", "sensor:state"}));
  // Another prefix is another device.
  const auto other = DiscoveryMessages(Topics("kestrava/mast2"), "homeassistant", "shack", "v");
  // The third argument is "shack" in both calls and just the prefix differs, so the topics must
  // take their device part from the prefix.
  for (const Message& m : other) EXPECT_EQ(m.topic.find("kestrava_shack"), std::string::npos);
}

}  // namespace
}  // namespace kestrava::mqtt
