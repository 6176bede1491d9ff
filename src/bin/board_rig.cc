/*
 * Backs the rig functions with Linux GPIO, Linux I2C and sudo.
 */
#include "platform/rig.h"

#include "platform/process.h"

namespace kestrava::rig {

GpioOpenResult OpenGpio() {
  return OpenLinuxGpio();
}
I2COpenResult OpenI2C(int bus, std::uint8_t addr) {
  return OpenLinuxI2C(bus, addr);
}
std::size_t ConnectionsPerClient() {
  // Zero leaves the -rotctld-per-client limit as given.
  return 0;
}
Error RunPowerCommand(const std::vector<std::string>& args) {
  return RunProgram("sudo", args);
}

}  // namespace kestrava::rig
