// The hardware a binary is linked with. `kestrava` links the Linux devices,
// `kestrava-sim` the simulated rig; everything above calls only these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/gpio.h"
#include "platform/i2c.h"

namespace kestrava::rig {

GpioOpenResult OpenGpio();
I2COpenResult OpenI2C(int bus, std::uint8_t addr);
// The power buttons' command, `args` being "shutdown -h now" or "reboot":
// on the board it runs through sudo and is waited for.
Error RunPowerCommand(const std::vector<std::string>& args);

// Connections the service lets one client hold at once; 0 keeps the
// service's own limit. Only the simulated rig sets one: its benchmarks and
// tests all connect from the same address.
std::size_t ConnectionsPerClient();

}  // namespace kestrava::rig
