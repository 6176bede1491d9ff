// The pure part of the MQTT front end: the broker's address from the
// option, the topics under the prefix, the state as retained payloads, the
// commands from incoming messages and Home Assistant's discovery messages.
// No I/O here; mqtt/client.h carries these over the broker connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rotator/rotator.h"

namespace kestrava::mqtt {

// Where the broker is: mqtt://host[:port] (1883) or mqtts://host[:port]
// (8883, TLS). A host in brackets is an IPv6 address.
struct BrokerUrl {
  std::string host;
  int port = 0;
  bool tls = false;
  std::string Shown() const;  // "host:port", for the log
};
// Nothing when the text is no such address; `why` then says what is wrong.
std::optional<BrokerUrl> ParseBrokerUrl(std::string_view text, std::string& why);

// What a topic prefix may be: not empty, no wildcard (+ #), no empty level,
// no leading or trailing slash, no control characters.
bool ValidPrefix(std::string_view prefix);

// The default prefix for a host name: "kestrava/<host>", the host reduced to
// letters, digits, '-' and '_' ("kestrava/rotator" when nothing is left).
std::string DefaultPrefix(std::string_view host);

// The topics a prefix P gives. State (retained, QoS 1): P/angle (absolute
// angle, −90…450), P/heading (compass bearing 0…360), P/target, P/goal,
// P/moving (ON/OFF), P/fault (the guard or fault text, empty: none),
// P/calibrated (ON/OFF), P/state (one line for people), and P/availability
// (online/offline, with the last will). Commands (QoS 1, never retained):
// P/cmd/target (degrees), P/cmd/stop, P/cmd/park, P/cmd/manual (left/right).
struct Topics {
  explicit Topics(std::string prefix);
  std::string prefix;
  std::string availability, angle, heading, target, goal, moving, fault, calibrated, state;
  std::string commands;  // P/cmd/#, subscribed
  std::string cmd_target, cmd_stop, cmd_park, cmd_manual;
};

inline constexpr char kOnline[] = "online";
inline constexpr char kOffline[] = "offline";
// Home Assistant announces itself here (online when it starts).
inline constexpr char kHomeAssistantStatus[] = "homeassistant/status";

// One retained state message.
struct Message {
  std::string topic;
  std::string payload;
};

// The state to publish for what the core published last, `status` the
// latest reading asked for (its failure and hindrance). `park` is the park
// angle: an absolute move there shows as "park". Every state topic once,
// in a fixed order; an angle that is no finite number is left out (the
// state text says why).
std::vector<Message> StateMessages(const Topics& t, const rotator::Snapshot& s,
                                   const rotator::AngleStatus& status, double park);

// A command from a message on one of the command topics.
struct Command {
  enum class Kind { Target, Stop, Park, Manual, Invalid };
  Kind kind = Kind::Invalid;
  double degrees = 0;                        // Target
  rotator::Turn turn = rotator::Turn::None;  // Manual
  std::string what;                          // for the log: "Ziel 120", "STOP", …
};
// Nothing when the topic is no command topic. A payload that cannot be a
// command of its topic gives Kind::Invalid (its `what` names it).
std::optional<Command> ParseCommand(const Topics& t, std::string_view topic,
                                    std::string_view payload);

// Home Assistant's discovery messages (retained, under `discovery_prefix`)
// for one device named "Kestrava <host>": the heading sensor, the target
// number, the STOP and park buttons, the moving binary sensor and the state
// text sensor. `version` is the version text.
std::vector<Message> DiscoveryMessages(const Topics& t, std::string_view discovery_prefix,
                                       std::string_view host, std::string_view version);

}  // namespace kestrava::mqtt
