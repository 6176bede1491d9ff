// The MQTT front end: the rotator as a device on the station's broker. One
// libmosquitto client whose socket is driven by the service's I/O loop (no
// thread of its own): everything it does runs on one strand there, and a
// core command is handed to the control loop like any front end's, so a
// broker that is down, slow or refusing never holds up the control loop.
//
// It publishes the state (mqtt/topics.h) retained at QoS 1 when it changes,
// at most five times a second, and the angle at least every 30 s; an
// availability topic says online, and the broker says offline for it (the
// last will) when the connection breaks. Commands come at QoS 1; one is
// carried out at a time and what comes meanwhile is folded (STOP discards
// the commands waiting before it; of the others the newest wins), so a
// flood of messages costs the control loop no more than a steady stream.
// A command that was retained on the broker is ignored with a log line. A
// lost connection is retried with a growing back-off; the log gets one
// line per change of the connection's state, not one per attempt.
#pragma once

#include <chrono>
#include <string>

#include "mqtt/topics.h"
#include "platform/error.h"
#include "rotator/rotator.h"
#include "service/io_threads.h"

namespace kestrava::mqtt {

struct Settings {
  BrokerUrl broker;
  std::string user;      // empty: no login
  std::string password;  // read from the password file; never logged
  std::string ca_file;   // TLS: the CA certificates to trust; empty: the system's
  std::string prefix;
  bool discovery = true;                   // Home Assistant's discovery messages
  std::string host;                        // the machine's name, for the device's name
  std::chrono::milliseconds min_gap{200};  // at most five state messages a second
  std::chrono::seconds angle_every{30};    // the angle at least this often
  std::chrono::milliseconds backoff_min{500};
  std::chrono::seconds backoff_max{30};
  std::chrono::seconds keepalive{30};
};

// The text of the password file: its first line, without the line end.
// An error for a file that cannot be read or is empty (the password itself
// never appears in an error).
Error ReadPasswordFile(const std::string& path, std::string& password);

// Starts the client on the loop. The first connection is attempted at once;
// failures are logged and retried, never returned. An error only for
// settings that cannot work (a CA file that cannot be read).
Error Start(service::IoThreads& loop, rotator::Rotator& core, Settings settings);

}  // namespace kestrava::mqtt
