// The board's devices on a machine without them: only the ways they fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/gpio.h"
#include "platform/i2c.h"

namespace kestrava {
namespace {

TEST(LinuxI2C, MissingBusFailsWithTheOsCauseAndCreatesNoNode) {
  if (std::filesystem::exists("/dev/i2c-1")) GTEST_SKIP() << "this machine has an I2C bus 1";
  const I2COpenResult r = OpenLinuxI2C(1, 0x48);
  EXPECT_EQ(r.dev, nullptr);
  EXPECT_EQ(r.err.Text(), "open /dev/i2c-1: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists("/dev/i2c-1"));
}

TEST(LinuxI2C, DiagnosticLevel) {
  EXPECT_TRUE(I2CDebugEnabled());  // until start-up lowers it
  SetI2CLogLevel(I2CLogLevel::Info);
  EXPECT_FALSE(I2CDebugEnabled());
  SetI2CLogLevel(I2CLogLevel::Debug);
  EXPECT_TRUE(I2CDebugEnabled());
}

TEST(LinuxGpio, MissingChipFailsWithTheOsCause) {
  if (std::filesystem::exists("/dev/gpiochip0")) GTEST_SKIP() << "this machine has gpiochip0";
  const GpioOpenResult r = OpenLinuxGpio();
  EXPECT_EQ(r.chip, nullptr);
  EXPECT_EQ(r.err.Text(), "gpiochip0: No such file or directory");
}

}  // namespace
}  // namespace kestrava
