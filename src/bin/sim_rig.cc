// kestrava-sim: the program's hardware is the simulated rig of this process.
#include "platform/rig.h"
#include "sim/rig.h"

namespace kestrava::rig {

GpioOpenResult OpenGpio() {
  return sim::ProcessRig().OpenGpio();
}
I2COpenResult OpenI2C(int bus, std::uint8_t addr) {
  return sim::ProcessRig().OpenI2C(bus, addr);
}
std::size_t ConnectionsPerClient() {
  return sim::ProcessRig().Config().per_client;
}
Error RunPowerCommand(const std::vector<std::string>& args) {
  return sim::ProcessRig().RunPowerCommand(args);
}

}  // namespace kestrava::rig
