#include "udp/front_end.h"

namespace kestrava::udp {

std::string CheckAllow(const std::string&) {
  return "";
}

Error Serve(service::Loop&, const Options&, rotator::Rotator&, double) {
  return Error("UDP not yet");
}

}  // namespace kestrava::udp
