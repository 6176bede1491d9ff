// The hardware a binary is linked with. `kestrava` links the Linux devices,
// `kestrava-sim` the simulated rig; everything above calls only these.
#pragma once

#include <cstdint>

#include "platform/gpio.h"
#include "platform/i2c.h"

namespace kestrava::rig {

GpioOpenResult OpenGpio();
I2COpenResult OpenI2C(int bus, std::uint8_t addr);

}  // namespace kestrava::rig
