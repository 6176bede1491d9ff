// The simulated ADS1115: conversions, its registers, bus faults and the log.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "sim/rig.h"
#include "support/sim_rig.h"

namespace kestrava::sim {
namespace {

using namespace std::chrono_literals;

// Register-level access to the simulated converter, the way the driver talks
// to it: a pointer write, then a two-byte read.
struct Chip {
  std::unique_ptr<I2CDevice> dev;

  void Start() { ASSERT_FALSE(dev->Write(std::array<std::uint8_t, 3>{0x01, 0xC1, 0x83})); }
  std::uint16_t Read(std::uint8_t pointer) {
    EXPECT_FALSE(dev->Write(std::array<std::uint8_t, 1>{pointer}));
    std::array<std::uint8_t, 2> b{};
    EXPECT_FALSE(dev->Read(b));
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
};

Chip OpenChip(Rig& rig) {
  auto opened = rig.OpenI2C(1, 0x48);
  EXPECT_FALSE(opened.err) << opened.err.Text();
  return Chip{std::move(opened.dev)};
}

class QuietI2C : public ::testing::Test {
 protected:
  void SetUp() override { SetI2CLogLevel(I2CLogLevel::Info); }
  void TearDown() override { SetI2CLogLevel(I2CLogLevel::Debug); }
};

using SimConverter = QuietI2C;

TEST_F(SimConverter, ConversionMeasuresThePotentiometerAtItsStart) {
  Rig rig(Config(90));
  Chip chip = OpenChip(rig);
  chip.Start();
  // Moving the mast after the start does not change this conversion.
  rig.SetAngle(360);
  std::this_thread::sleep_for(9ms);
  // 1.5 V is 11999.63 counts, rounded to nearest.
  EXPECT_EQ(chip.Read(0), 12000);
  chip.Start();
  std::this_thread::sleep_for(9ms);
  EXPECT_EQ(chip.Read(0), 23999);  // 3.0 V
  EXPECT_EQ(rig.Conversions(), 2);
}

TEST_F(SimConverter, ConversionRegisterHoldsTheLastFinishedResult) {
  Rig rig(Config(90));
  Chip chip = OpenChip(rig);
  EXPECT_EQ(chip.Read(0), 0);  // nothing converted yet
  // Taken before the start: the rig times the conversion from inside
  // Start, which a loaded or emulated machine may take long to return from.
  const auto started = Clock::now();
  chip.Start();
  const std::uint16_t early = chip.Read(0);
  const std::uint16_t config_busy = chip.Read(1);
  const bool in_time = Clock::now() - started < 7ms;
  std::this_thread::sleep_for(9ms);
  if (in_time) {
    EXPECT_EQ(early, 0);
    // The config register reads back with OS = 0 while converting.
    EXPECT_EQ(config_busy, 0x4183);
  }
  EXPECT_EQ(chip.Read(0), 12000);
  // With the pointer on the config register the chip sends the config word,
  // which is what an interleaved reading gets instead of the result.
  EXPECT_EQ(chip.Read(1), 0xC183);
}

TEST_F(SimConverter, BusFaults) {
  struct Case {
    const char* name;
    RigConfig::I2C mode;
    int bus;
    std::uint8_t addr;
    const char* open_error;   // empty: opens
    const char* write_error;  // of the first config write; empty: works
  };
  const Case cases[] = {
      {"absent", RigConfig::I2C::Absent, 1, 0x48, "open /dev/i2c-1: No such file or directory", ""},
      {"other bus", RigConfig::I2C::Ok, 2, 0x48, "open /dev/i2c-2: No such file or directory", ""},
      {"no chip at address", RigConfig::I2C::Ok, 1, 0x49, "", "write /dev/i2c-1: Remote I/O error"},
      {"fail after 0", RigConfig::I2C::FailAfter, 1, 0x48, "",
       "write /dev/i2c-1: Remote I/O error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RigConfig config = Config(90);
    config.i2c = c.mode;
    Rig rig(config);
    auto opened = rig.OpenI2C(c.bus, c.addr);
    EXPECT_EQ(opened.err.Text(), c.open_error);
    EXPECT_EQ(opened.dev == nullptr, *c.open_error != '\0');
    if (!opened.dev) continue;
    Error err = opened.dev->Write(std::array<std::uint8_t, 3>{0x01, 0xC1, 0x83});
    EXPECT_EQ(err.Text(), c.write_error);
    EXPECT_EQ(rig.Conversions(), 0);
  }
}

TEST_F(SimConverter, FailAfterLetsTheFirstConversionsThroughThenEveryTransferFails) {
  RigConfig config = Config(90);
  config.i2c = RigConfig::I2C::FailAfter;
  config.fail_after = 2;
  Rig rig(config);
  Chip chip = OpenChip(rig);
  for (int i = 0; i < 2; ++i) {
    chip.Start();
    std::this_thread::sleep_for(9ms);
    EXPECT_EQ(chip.Read(0), 12000);
  }
  const std::string nack = "Remote I/O error";
  Error start = chip.dev->Write(std::array<std::uint8_t, 3>{0x01, 0xC1, 0x83});
  EXPECT_EQ(start.Text(), "write /dev/i2c-1: " + nack);
  EXPECT_EQ(chip.dev->Write(std::array<std::uint8_t, 1>{0x00}).Text(), "write /dev/i2c-1: " + nack);
  std::array<std::uint8_t, 2> b{};
  EXPECT_EQ(chip.dev->Read(b).Text(), "read /dev/i2c-1: " + nack);
  EXPECT_EQ(rig.Conversions(), 2);
}

TEST_F(SimConverter, FailAtFailsOnlyTheListedConversions) {
  RigConfig config = Config(90);
  config.i2c = RigConfig::I2C::FailAt;
  config.fail_at = {2, 4};
  Rig rig(config);
  Chip chip = OpenChip(rig);
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Error start = chip.dev->Write(std::array<std::uint8_t, 3>{0x01, 0xC1, 0x83});
    if (n == 2 || n == 4) {
      EXPECT_EQ(start.Text(), "write /dev/i2c-1: Remote I/O error");
      continue;
    }
    ASSERT_FALSE(start) << start.Text();
    std::this_thread::sleep_for(9ms);
    EXPECT_EQ(chip.Read(0), 12000);  // the glitch left nothing behind
  }
  EXPECT_EQ(rig.Conversions(), 3);
}

TEST_F(SimConverter, ClosedDeviceFailsItsTransfers) {
  Rig rig(Config());
  Chip chip = OpenChip(rig);
  chip.dev->Close();
  chip.dev->Close();
  EXPECT_EQ(chip.dev->Write(std::array<std::uint8_t, 1>{0x00}).Text(),
            "write /dev/i2c-1: Bad file descriptor");
}

TEST(SimConverterLog, DebugLevelLogsEachTransferInfoNothing) {
  Rig rig(Config(90));
  auto dev = rig.OpenI2C(1, 0x48).dev;
  std::array<std::uint8_t, 2> b{};

  SetI2CLogLevel(I2CLogLevel::Debug);
  ::testing::internal::CaptureStderr();
  (void)dev->Write(std::array<std::uint8_t, 3>{0x01, 0xC1, 0x83});
  (void)dev->Read(b);
  const std::string debug = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(debug.find("i2c: write /dev/i2c-1 addr 0x48: 01 c1 83\n"), std::string::npos) << debug;
  EXPECT_NE(debug.find("i2c: read /dev/i2c-1 addr 0x48: "), std::string::npos) << debug;

  SetI2CLogLevel(I2CLogLevel::Info);
  ::testing::internal::CaptureStderr();
  (void)dev->Write(std::array<std::uint8_t, 1>{0x00});
  (void)dev->Read(b);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  SetI2CLogLevel(I2CLogLevel::Debug);
}

}  // namespace
}  // namespace kestrava::sim
