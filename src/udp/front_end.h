// The UDP front ends: PstRotator's messages and N1MM's rotor messages, each
// on a port of its own, from the allowed networks only.
#pragma once

#include <string>

#include "platform/error.h"
#include "service/io_threads.h"

namespace kestrava::rotator {
class Rotator;
}  // namespace kestrava::rotator

namespace kestrava::udp {

// N1MM Logger+ takes the rotor program's heading reports on this port.
inline constexpr int kN1mmHeadingPort = 13010;

struct Options {
  std::string pst;    // "host:port" of PstRotator's messages; empty: off
  std::string n1mm;   // "host:port" of N1MM's rotor messages; empty: off
  std::string allow;  // the allowed networks (allow.h); empty: the local ones
  // Where the loggers take N1MM's heading reports.
  int n1mm_heading_port = kN1mmHeadingPort;
};

// Why `allow` is not a list of networks; empty when it is.
std::string CheckAllow(const std::string& allow);

// Opens the ports asked for and serves them until the process ends.
Error Serve(service::IoThreads& loop, const Options& o, rotator::Rotator& rotator);

}  // namespace kestrava::udp
