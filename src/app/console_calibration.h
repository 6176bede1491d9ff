#pragma once

namespace kestrava::hardware {
class ADS1115;
}

namespace kestrava::app {

// The console dialogue that records both calibration points and writes
// "calibration.json". Standard output only, no log prefix.
void runCalibration(hardware::ADS1115& ads);

}  // namespace kestrava::app
