#pragma once

namespace kestrava::hardware {
class ADS1115;
}

namespace kestrava::app {

// The console dialogue that records both end points and writes
// "calibration.json", then, optionally, points "the mast is now at N°" until
// an empty line. Standard output only, no log prefix.
void runCalibration(hardware::ADS1115& ads);

}  // namespace kestrava::app
