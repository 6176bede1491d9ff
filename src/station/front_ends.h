// The station programs' front ends as start-up sees them: their options
// (all off unless given) and starting the ones asked for.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/options.h"
#include "service/io_threads.h"

namespace kestrava::rotator {
class Rotator;
}  // namespace kestrava::rotator

namespace kestrava::station {

struct Flags {
  std::string* gs232 = nullptr;
  std::string* gs232_dialect = nullptr;
  double* gs232_baud = nullptr;
  std::string* pst_udp = nullptr;
  std::string* n1mm_udp = nullptr;
  std::string* udp_allow = nullptr;
  double* n1mm_heading_port = nullptr;
};

Flags DefineFlags(FlagSet& flags);

// Why the parsed values cannot be used, as the option parser words it
// ("invalid value "c" for flag -gs232-dialect: …"); empty when they can.
std::string CheckFlags(const Flags& f);

// Starts each front end whose option is given; the first error of opening
// a port or device. `per_client` is the TCP connections one address may
// hold.
Error Serve(service::IoThreads& loop, const Flags& f, rotator::Rotator& rotator, int per_client);

}  // namespace kestrava::station
