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

TEST(LinuxGpio, ChoosesTheHeaderControllerByLabel) {
  struct Case {
    std::vector<GpioChipInfo> chips;
    const char* chosen;
  } cases[] = {
      // Raspberry Pi 5 on kernels that number the RP1 fourth, and on later ones.
      {{{"gpiochip0", "gpio-brcmstb@107d508500"}, {"gpiochip4", "pinctrl-rp1"}}, "gpiochip4"},
      {{{"gpiochip0", "pinctrl-rp1"}, {"gpiochip10", "gpio-brcmstb@107d508500"}}, "gpiochip0"},
      // Raspberry Pi 4 with its expander, and the older boards.
      {{{"gpiochip0", "pinctrl-bcm2711"}, {"gpiochip1", "raspberrypi-exp-gpio"}}, "gpiochip0"},
      {{{"gpiochip1", "raspberrypi-exp-gpio"}, {"gpiochip2", "pinctrl-bcm2835"}}, "gpiochip2"},
      // Anything else: the first chip.
      {{{"gpiochip0", "gpio-mockup-A"}, {"gpiochip1", "other"}}, "gpiochip0"},
      {{}, "gpiochip0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseGpioChip(c.chips), c.chosen);
}

}  // namespace
}  // namespace kestrava
