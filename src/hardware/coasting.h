// What a heavy array coasts on after the motor stops, as the control loop
// learned it: seconds at the rate the mast turned at the stop decision, by
// direction and by the duty then. Kept in its own file beside
// calibration.json (coasting.json), so that a restart does not learn it anew:
//
//   {
//     "left": {"30": 0.52, "100": 1.92},
//     "right": {"100": 1.9}
//   }
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kestrava::hardware {

struct Coasting {
  std::map<int, double> left;   // duty (1…100) → seconds (0…30)
  std::map<int, double> right;
  bool operator==(const Coasting&) const = default;
};

std::string EncodeCoasting(const Coasting& c);
// The file's text; nullopt with the reason when it is no such record.
std::optional<Coasting> DecodeCoasting(std::string_view text, std::string& why);
// No file: nothing learned yet. A bad file: nothing learned, with a log line.
Coasting LoadCoasting(const std::string& filename);
// Written durably (a whole new file in its place); waits for the disk.
Error SaveCoasting(const Coasting& c, const std::string& filename);
// For the operator: "links 30 %: 0.52 s, 100 %: 1.92 s; rechts 100 %: 1.90 s";
// empty when nothing is learned.
std::string CoastingText(const Coasting& c);

}  // namespace kestrava::hardware
