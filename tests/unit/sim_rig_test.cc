/*
 * Tests the simulated rig through the interfaces a driver would use: register transfers on an I2C
 * converter, and pin writes on a GPIO chip that drives a motor bridge. A Rig is built from a
 * RigConfig and hands out devices that act on its shared state: pin writes start and stop the
 * mast, the mast's angle over real time decides what a conversion returns, and level changes go to
 * an event list and a trace file. Since the simulation runs on the wall clock, tests bracket
 * actions with timestamps or sleep for longer than the step they wait for. The last tests check
 * how environment variables become a RigConfig and what malformed values fall back to.
 */
#include "sim/rig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kestrava::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kIn1 = 17, kIn2 = 27, kEnable = 22;

// The default angle and speed equal what ConfigFromEnv gives when no variable is set. Tests that
// measure movement pass a much higher speed, so that a few milliseconds give a distance worth
// checking.
RigConfig Config(double angle = 180, double speed = 6) {
  RigConfig c;
  c.start_angle = angle;
  c.speed = speed;
  return c;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Register-level access to the simulated converter, the way the driver talks
// to it: a pointer write, then a two-byte read.
struct Chip {
  std::unique_ptr<I2CDevice> dev;

  // The first byte selects register 1, the next two are its new value 0xC183, high byte first. An
  // ASSERT works here because the function returns void, but it leaves only Start: the calling
  // test goes on after a failure.
  void Start() { ASSERT_FALSE(dev->Write(std::array<std::uint8_t, 3>{0x01, 0xC1, 0x83})); }
  // The pointer write selects the register and stays in force for the read after it. The chip
  // sends the high byte first, so 0x2E, 0xE0 becomes 0x2EE0 = 12000. These are EXPECTs because a
  // function that returns a value cannot use ASSERT; a failed read yields 0 from the zeroed
  // buffer.
  std::uint16_t Read(std::uint8_t pointer) {
    EXPECT_FALSE(dev->Write(std::array<std::uint8_t, 1>{pointer}));
    std::array<std::uint8_t, 2> b{};
    EXPECT_FALSE(dev->Read(b));
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
};

// The Chip takes over the device, while the rig stays with the caller and is declared before the
// Chip in each test, so the device is destroyed first.
Chip OpenChip(Rig& rig) {
  auto opened = rig.OpenI2C(1, 0x48);
  EXPECT_FALSE(opened.err) << opened.err.Text();
  return Chip{std::move(opened.dev)};
}

// The log level is global to the process, not part of a rig. It is lowered for the test and put
// back to Debug afterwards, so tests that poll the bus do not fill the output.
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
  // Outlasts one conversion. Reading earlier would return the previous result, as the next test
  // shows.
  std::this_thread::sleep_for(9ms);
  // 1.5 V is 11999.63 counts, rounded to nearest.
  EXPECT_EQ(chip.Read(0), 12000);
  chip.Start();
  std::this_thread::sleep_for(9ms);
  // Twice the unrounded 11999.63 is 23999.26, so the right answer is 23999 and not twice the
  // rounded 12000. This also shows that the second start sampled the new angle of 360.
  EXPECT_EQ(chip.Read(0), 23999);  // 3.0 V
  EXPECT_EQ(rig.Conversions(), 2);
}

TEST_F(SimConverter, ConversionRegisterHoldsTheLastFinishedResult) {
  Rig rig(Config(90));
  Chip chip = OpenChip(rig);
  EXPECT_EQ(chip.Read(0), 0);  // nothing converted yet
  chip.Start();
  // Taken after the start, so the time measured up to in_time covers the two early reads. They
  // tell something about a running conversion only if they came soon enough.
  const auto started = Clock::now();
  const std::uint16_t early = chip.Read(0);
  const std::uint16_t config_busy = chip.Read(1);
  // 7 ms counts as surely inside a conversion and 9 ms as surely past its end. If the scheduler
  // held the test up for longer, the early values prove nothing and their checks are skipped
  // instead of failing.
  const bool in_time = Clock::now() - started < 7ms;
  std::this_thread::sleep_for(9ms);
  if (in_time) {
    // The register still holds its value from before the start, here the initial 0. The busy
    // config word is the written 0xC183 with its top bit cleared: 0xC183 - 0x8000 = 0x4183.
    EXPECT_EQ(early, 0);
    // The config register reads back with OS = 0 while converting.
    EXPECT_EQ(config_busy, 0x4183);
  }
  EXPECT_EQ(chip.Read(0), 12000);
  // With the pointer on the config register the chip sends the config word,
  // which is what an interleaved reading gets instead of the result.
  EXPECT_EQ(chip.Read(1), 0xC183);
}

// Separates faults that show at open from those that show only at the first transfer. A missing
// bus has no device file to open, while a wrong address opens normally and is noticed when nothing
// acknowledges the write.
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
    // A device comes back exactly when no open error is expected, so callers may test either the
    // error or the pointer.
    EXPECT_EQ(opened.dev == nullptr, *c.open_error != '\0');
    if (!opened.dev) continue;
    Error err = opened.dev->Write(std::array<std::uint8_t, 3>{0x01, 0xC1, 0x83});
    EXPECT_EQ(err.Text(), c.write_error);
    // A start whose write failed is not counted as a conversion.
    EXPECT_EQ(rig.Conversions(), 0);
  }
}

// With fail_after = 2 the first two rounds work in full. After that the fault is lasting and hits
// config writes, pointer writes and reads alike, and the count stays at 2.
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
  // The list holds attempt numbers counted from 1, with failed attempts included. Attempt 4 is
  // listed although only two conversions, 1 and 3, have succeeded before it.
  config.fail_at = {2, 4};
  Rig rig(config);
  Chip chip = OpenChip(rig);
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Error start = chip.dev->Write(std::array<std::uint8_t, 3>{0x01, 0xC1, 0x83});
    if (n == 2 || n == 4) {
      EXPECT_EQ(start.Text(), "write /dev/i2c-1: Remote I/O error");
      // Nothing was started, so there is no result to wait for. The next attempt must work without
      // reopening the device.
      continue;
    }
    ASSERT_FALSE(start) << start.Text();
    std::this_thread::sleep_for(9ms);
    EXPECT_EQ(chip.Read(0), 12000);  // the glitch left nothing behind
  }
  // Five attempts less the two listed ones.
  EXPECT_EQ(rig.Conversions(), 3);
}

TEST_F(SimConverter, ClosedDeviceFailsItsTransfers) {
  Rig rig(Config());
  Chip chip = OpenChip(rig);
  chip.dev->Close();
  // Closing twice must do no harm. The device object outlives its descriptor, and later transfers
  // report the error instead of crashing.
  chip.dev->Close();
  EXPECT_EQ(chip.dev->Write(std::array<std::uint8_t, 1>{0x00}).Text(),
            "write /dev/i2c-1: Bad file descriptor");
}

// Not part of the quiet fixture, because it sets the level itself. The level is switched before
// each capture begins, so a capture holds only the output of its own two transfers.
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
  // The bytes are left out of the match because they depend on timing: the pointer is on the
  // config register, whose top bit is clear while the conversion runs and set once it is done.
  EXPECT_NE(debug.find("i2c: read /dev/i2c-1 addr 0x48: "), std::string::npos) << debug;

  SetI2CLogLevel(I2CLogLevel::Info);
  ::testing::internal::CaptureStderr();
  (void)dev->Write(std::array<std::uint8_t, 1>{0x00});
  (void)dev->Read(b);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Leaves the level where the fixture's TearDown leaves it, so the order of tests does not
  // matter.
  SetI2CLogLevel(I2CLogLevel::Debug);
}

// The bridge's three lines as the motor sets them up.
std::unique_ptr<GpioChip> Bridge(Rig& rig) {
  auto opened = rig.OpenGpio();
  EXPECT_FALSE(opened.err) << opened.err.Text();
  // Only requested lines obey Write, so this must come before any pin write. The request also
  // drives each line low, which means the bridge starts switched off.
  for (std::uint8_t pin : {kIn1, kIn2, kEnable}) EXPECT_FALSE(opened.chip->SetOutput(pin));
  // The move is needed: opened.chip is a member, not a local variable, so it would not be moved on
  // its own, and a unique_ptr cannot be copied.
  return std::move(opened.chip);
}

// The mast moves only with enable high and the two inputs different: in1 alone lowers the angle,
// in2 alone raises it. Equal inputs, or enable low, leave it standing.
TEST(SimMast, TurnsOnlyWhileTheBridgeDrives) {
  struct Case {
    bool in1, in2, enable;
    int sign;  // direction of the angle
  };
  const Case cases[] = {
      {true, false, true, -1}, {false, true, true, +1}, {true, true, true, 0},
      {false, false, true, 0}, {true, false, false, 0}, {false, true, false, 0},
  };
  constexpr double kSpeed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "in1=" << c.in1 << " in2=" << c.in2 << " en=" << c.enable);
    Rig rig(Config(180, kSpeed));
    auto gpio = Bridge(rig);
    gpio->Write(kIn1, c.in1);
    gpio->Write(kIn2, c.in2);
    // Enable is written last, so movement begins within this one call. The two timestamps around
    // it, and the two around the angle read, give the least and greatest possible running time. At
    // 60°/s the 50 ms sleep makes at least 3° of travel, however late the scheduler wakes the
    // test.
    const auto before_on = Clock::now();
    gpio->Write(kEnable, c.enable);
    const auto after_on = Clock::now();
    std::this_thread::sleep_for(50ms);
    const auto before_read = Clock::now();
    const double angle = rig.Angle();
    const auto after_read = Clock::now();
    if (c.sign == 0) {
      // Exact equality is intended: a mast that is not driven must keep its start angle without
      // any rounding drift.
      EXPECT_EQ(angle, 180);
      continue;
    }
    // The rig integrates from the instant of the pin change, so the distance
    // lies between the shortest and the longest time the pin can have been on.
    const double moved = (angle - 180) * c.sign;
    EXPECT_GE(moved, kSpeed * Seconds(before_read - after_on) - 1e-9);
    EXPECT_LE(moved, kSpeed * Seconds(after_read - before_on) + 1e-9);
  }
}

// Starting at 450 the mast would reach 480 after 30 ms without a stop. If the rig merely clipped
// what it reports, 10 ms of reversing would bring it to 470, which still reads as the stop, and
// the lower bound on the way back would fail.
TEST(SimMast, StopsAtTheMechanicalStopsAndLeavesThemAtOnce) {
  constexpr double kSpeed = 1000;
  struct Case {
    double start;
    bool right;
    double stop;
  };
  for (const Case& c : {Case{450, true, kMaxAngle}, Case{-90, false, kMinAngle}}) {
    SCOPED_TRACE(c.stop);
    Rig rig(Config(c.start, kSpeed));
    auto gpio = Bridge(rig);
    gpio->Write(kIn1, !c.right);
    gpio->Write(kIn2, c.right);
    gpio->Write(kEnable, true);
    std::this_thread::sleep_for(30ms);  // 30° of travel against 5° of room
    EXPECT_EQ(rig.Angle(), c.stop);
    // Reversing starts from the stop, not from where the mast would be
    // without it.
    const auto before = Clock::now();
    // After this first write both inputs are equal, so the mast stands until the second one
    // reverses it. The timestamps enclose both writes, which keeps the bounds valid wherever
    // between them the movement starts.
    gpio->Write(kIn1, c.right);
    gpio->Write(kIn2, !c.right);
    const auto after = Clock::now();
    std::this_thread::sleep_for(10ms);
    const auto before_read = Clock::now();
    const double away = std::abs(rig.Angle() - c.stop);
    const auto after_read = Clock::now();
    EXPECT_GE(away, kSpeed * Seconds(before_read - after) - 1e-9);
    EXPECT_LE(away, kSpeed * Seconds(after_read - before) + 1e-9);
  }
}

// At 1000°/s the mast covers at least 30° in 30 ms, so 180 turning right would pass 185 and must
// be held there. Turning left from the same place it never meets that obstacle.
TEST(SimMast, AnObstacleHoldsTheMastOnTheSideItStartsOn) {
  constexpr double kSpeed = 1000;
  struct Case {
    double block;
    bool right;
    double want;
  } cases[] = {
      {185, true, 185},                     // runs into it
      {185, false, 150},                    // free the other way
      {175, false, 175}, {180, true, 180},  // at the start angle: held both ways (ice)
      {180, false, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.block << (c.right ? " right" : " left"));
    RigConfig config = Config(180, kSpeed);
    config.block = c.block;
    Rig rig(config);
    auto gpio = Bridge(rig);
    gpio->Write(kIn1, !c.right);
    gpio->Write(kIn2, c.right);
    gpio->Write(kEnable, true);
    std::this_thread::sleep_for(30ms);
    gpio->Write(kEnable, false);  // stop before the mechanical stops
    // 150 marks the case that runs free. The sleep may last longer than 30 ms, so the angle is
    // only known to be about 150 or less, and the check just asks that it went well past the
    // start.
    if (c.want == 150) {
      EXPECT_LT(rig.Angle(), 155);
    } else {
      EXPECT_EQ(rig.Angle(), c.want);
    }
  }
}

TEST(SimMast, PwmTurnsAtSpeedTimesDuty) {
  constexpr double kSpeed = 60;
  Rig rig(Config(180, kSpeed));
  auto gpio = Bridge(rig);
  // Recording is switched on before the first level change, so the events cover the whole movement
  // and their on times add up to the total distance.
  rig.RecordPins(true);
  gpio->Write(kIn1, false);
  gpio->Write(kIn2, true);
  // 50 % of an 8 ms period for 40 periods.
  auto next = Clock::now();
  for (int i = 0; i < 40; ++i) {
    gpio->Write(kEnable, true);
    // The deadlines advance by fixed steps from one start time, so a late wake-up shortens the
    // next phase instead of pushing back all later periods.
    std::this_thread::sleep_until(next += 4ms);
    gpio->Write(kEnable, false);
    std::this_thread::sleep_until(next += 4ms);
  }
  const double end = rig.Angle();
  // Kept in a local variable for the whole loop, because rise and fall point into it.
  const auto events = rig.PinEvents();

  // Between a rising and the next falling edge of enable the mast moves by
  // exactly speed × the time between them; while enable is low it stands.
  double on_ms = 0;
  const PinEvent* rise = nullptr;
  const PinEvent* fall = nullptr;
  for (const PinEvent& e : events) {
    // The input pins are set once before the first pulse, so the enable edges alone decide when
    // the mast moves.
    if (e.pin != kEnable) continue;
    if (e.level) {
      if (fall) {
        // The first rising edge has no falling edge before it, hence the null check. For later
        // ones the angle must not have changed during the low phase.
        EXPECT_DOUBLE_EQ(e.angle, fall->angle);
      }
      rise = &e;
    } else {
      ASSERT_NE(rise, nullptr);
      EXPECT_NEAR(e.angle - rise->angle, kSpeed * (e.ms - rise->ms) / 1000, 1e-9);
      on_ms += e.ms - rise->ms;
      fall = &e;
    }
  }
  // Enable ends low, so the final angle is the sum of all on phases. This holds exactly, whatever
  // the jitter was.
  EXPECT_NEAR(end - 180, kSpeed * on_ms / 1000, 1e-9);
  // And on average that is speed × duty, up to the scheduler's jitter.
  EXPECT_NEAR(end - 180, kSpeed * 0.5 * 0.320, kSpeed * 0.320 * 0.15);
}

// Ownership follows the chip object that requested the line, not the process: two chips opened
// from one rig compete just as two programs would.
TEST(SimGpio, LinesBelongToTheChipThatRequestedThem) {
  Rig rig(Config());
  auto first = rig.OpenGpio().chip;
  ASSERT_TRUE(first);
  first->Write(kEnable, true);  // not an output yet: ignored
  EXPECT_FALSE(rig.Level(kEnable));
  ASSERT_FALSE(first->SetOutput(kEnable));
  first->Write(kEnable, true);
  EXPECT_TRUE(rig.Level(kEnable));

  auto second = rig.OpenGpio().chip;
  EXPECT_EQ(second->SetOutput(kEnable).Text(),
            "request line 22 on gpiochip0: Device or resource busy");
  EXPECT_EQ(second->SetOutput(54).Text(), "request line 54 on gpiochip0: Invalid argument");
  // The second chip's request failed, so its write is ignored and the level set by the first chip
  // stays.
  second->Write(kEnable, false);
  EXPECT_TRUE(rig.Level(kEnable));

  EXPECT_FALSE(first->Release());
  // The rig reports release only when the chips opened from it have all been released. Releasing
  // the same chip again below is accepted without an error.
  EXPECT_FALSE(rig.GpioReleased());  // the second chip is still open
  EXPECT_FALSE(first->Release());
  first->Write(kEnable, false);  // after release: ignored, the level stays
  EXPECT_TRUE(rig.Level(kEnable));
  EXPECT_FALSE(second->Release());
  EXPECT_TRUE(rig.GpioReleased());
}

TEST(SimGpio, RefuseFailsTheOpenLikeAMissingPermission) {
  RigConfig config = Config();
  config.gpio_refuse = true;
  Rig rig(config);
  auto opened = rig.OpenGpio();
  EXPECT_EQ(opened.chip, nullptr);
  EXPECT_EQ(opened.err.Text(), "gpiochip0: Permission denied");
}

TEST(SimGpio, BusyLinesAreHeldByAnotherProcess) {
  RigConfig config = Config();
  config.gpio_busy = {27, 22};
  Rig rig(config);
  auto gpio = rig.OpenGpio().chip;
  ASSERT_TRUE(gpio);
  EXPECT_FALSE(gpio->SetOutput(kIn1));
  EXPECT_EQ(gpio->SetOutput(kIn2).Text(), "request line 27 on gpiochip0: Device or resource busy");
  EXPECT_EQ(gpio->SetOutput(kEnable).Text(),
            "request line 22 on gpiochip0: Device or resource busy");
  // Releasing this chip does not free them: they are not its own.
  EXPECT_FALSE(gpio->Release());
  // A newly opened chip meets the same refusal, so the busy state belongs to the rig and not to
  // the chip that was released.
  EXPECT_FALSE(rig.OpenGpio().chip->SetOutput(kIn2).Text().empty());
}

// A trace file of its own per test, removed at the end.
struct TraceFileFixture {
  // The process id and the test's name keep parallel runs and different tests apart. The name is
  // available only while a test runs, so the fixture has to be created inside a test body.
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("kestrava_sim_trace_" + std::to_string(::getpid()) + "_" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Also removes the leftover of an earlier run that happened to have the same process id. Tests
  // declare the fixture before their rig, so the file is removed after the rig is gone.
  TraceFileFixture() { std::filesystem::remove(path); }
  ~TraceFileFixture() { std::filesystem::remove(path); }
  // Reads the file afresh on each call, also while a rig still has it in use. A file that cannot
  // be opened gives an empty list.
  std::vector<std::string> Lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST(SimGpio, DriveLowForExitLowersTheDrivenLinesIntoTheTraceAndRefusesLaterWrites) {
  TraceFileFixture trace;
  RigConfig config = Config(180, 60);
  config.trace_path = trace.path.string();
  Rig rig(config);
  auto gpio = Bridge(rig);
  gpio->Write(kIn2, true);
  gpio->Write(kEnable, true);
  std::this_thread::sleep_for(20ms);
  gpio->DriveLowForExit();
  gpio->Write(kEnable, true);  // refused from now on
  for (std::uint8_t pin : {kIn1, kIn2, kEnable}) EXPECT_FALSE(rig.Level(pin)) << +pin;
  const auto lines = trace.Lines();
  // Two lines come from the rising writes and two from the lowering. in1 was low throughout and
  // the refused write changes nothing, so neither adds a line.
  ASSERT_EQ(lines.size(), 4u);
  // Only the two high lines change, each with one line in the usual format;
  // the mast stopped where they went low.
  const std::regex low(R"(\d+\.\d{3} (27|22) 0 (18[01]\.\d{2}))");
  std::smatch m2, m3;
  ASSERT_TRUE(std::regex_match(lines[2], m2, low)) << lines[2];
  ASSERT_TRUE(std::regex_match(lines[3], m3, low)) << lines[3];
  // The order in which the two lines are lowered is left open; they only have to be different
  // ones.
  EXPECT_NE(m2[1], m3[1]);
  // 20 ms at 60°/s is 1.2°, so about 181.20 is expected. The pattern above accepts up to 181.99,
  // which leaves some 13 ms for a late wake-up.
  EXPECT_GT(std::stod(m2[2]), 180.9);
  const double stopped = rig.Angle();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.Angle(), stopped);
}

TEST(SimGpio, LinesStartWithTheLevelsTheTraceFileEndsWith) {
  // The board keeps a released line's level after its program has ended.
  TraceFileFixture trace;
  RigConfig config = Config();
  config.trace_path = trace.path.string();
  {
    // The inner scope ends this rig before the next one starts, as if one program had followed
    // another. in1 goes high and then low, so a reader that stopped at a line's first entry would
    // restore the wrong level.
    Rig first(config);
    auto gpio = Bridge(first);
    gpio->Write(kIn2, true);
    gpio->Write(kEnable, true);
    gpio->Write(kIn1, true);
    gpio->Write(kIn1, false);
    (void)gpio->Release();
  }
  { std::ofstream(trace.path, std::ios::app) << "not a trace line\n"; }
  // Takes over the levels while it is constructed, before any chip is opened. The appended line
  // that does not parse must be skipped without losing the levels recorded before it.
  Rig second(config);
  EXPECT_FALSE(second.Level(kIn1));
  EXPECT_TRUE(second.Level(kIn2));
  EXPECT_TRUE(second.Level(kEnable));
  // Requesting a line as an output drives it low, as on the board.
  auto gpio = second.OpenGpio().chip;
  ASSERT_FALSE(gpio->SetOutput(kIn2));
  EXPECT_FALSE(second.Level(kIn2));
  EXPECT_TRUE(second.Level(kEnable));
  const auto lines = trace.Lines();
  ASSERT_FALSE(lines.empty());
  // The first space ends the time stamp, so the six characters from there are pin and level. The
  // request above lowered a line that was high, which is a level change and is traced like any
  // other.
  EXPECT_EQ(lines.back().substr(lines.back().find(' '), 6), " 27 0 ") << lines.back();
}

TEST(SimTrace, OneLinePerLevelChange) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("kestrava_sim_trace_" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(path);
  {
    std::ofstream(path) << "earlier run\n";  // appended to, not replaced
  }
  RigConfig config = Config(180, 60);
  config.trace_path = path.string();
  {
    Rig rig(config);
    rig.RecordPins(true);
    auto gpio = Bridge(rig);  // requested low: already low, so no line
    gpio->Write(kIn2, true);
    gpio->Write(kIn2, true);  // no change: no line
    gpio->Write(kEnable, true);
    std::this_thread::sleep_for(20ms);
    gpio->Write(kEnable, false);
    gpio->Write(kEnable, false);
    gpio->Write(kIn2, false);

    // The file is read while the rig is still alive, so each line must have reached it by the time
    // of the write and not only at shutdown.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "earlier run");
    const std::regex format(R"((\d+\.\d{3}) (\d+) ([01]) (-?\d+\.\d{2}))");
    const auto events = rig.PinEvents();
    ASSERT_EQ(events.size(), 4u);
    // Pin and level of the changes in order. The repeated writes of an unchanged level are missing
    // from both the events and the file.
    const std::array<std::pair<int, int>, 4> expected{{{27, 1}, {22, 1}, {22, 0}, {27, 0}}};
    double last_ms = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_TRUE(std::getline(in, line)) << "line " << i;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, format)) << line;
      EXPECT_EQ(std::stoi(m[2]), expected[i].first);
      EXPECT_EQ(std::stoi(m[3]), expected[i].second);
      const double ms = std::stod(m[1]);
      EXPECT_GE(ms, last_ms);
      last_ms = ms;
      char want[96];
      // Formats the recorded event as the trace does and compares the text, so file and event list
      // must agree on time and angle of each change.
      std::snprintf(want, sizeof want, "%.3f %d %d %.2f", events[i].ms, events[i].pin,
                    events[i].level ? 1 : 0, events[i].angle);
      EXPECT_EQ(line, want);
    }
    EXPECT_FALSE(std::getline(in, line)) << line;
    // The mast turned right for about 20 ms at 60°/s.
    EXPECT_GT(events[2].angle, 181.1);
  }
  std::filesystem::remove(path);
}

TEST(SimConfig, FromEnvironment) {
  struct Case {
    const char* angle;
    const char* speed;
    const char* i2c;
    const char* gpio;
    double want_angle, want_speed;
    RigConfig::I2C want_i2c;
    int want_fail_after;
    bool want_refuse;
    // Placed last with defaults, so rows that do not set this variable can leave both fields out.
    const char* per_client = nullptr;
    std::size_t want_per_client = 0;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, 180, 6, RigConfig::I2C::Ok, 0, false},
      {"90.5", "12", "absent", "refuse", 90.5, 12, RigConfig::I2C::Absent, 0, true, "300", 300},
      {"-95", "0", "fail-after:3", "ok", -95, 0, RigConfig::I2C::FailAfter, 3, false, "1", 1},
      {"0", "6", "fail-after:0", nullptr, 0, 6, RigConfig::I2C::FailAfter, 0, false},
      // Malformed or out of range: the defaults.
      {"abc", "-1", "fail-after:x", "maybe", 180, 6, RigConfig::I2C::Ok, 0, false, "0", 0},
      {"500", "nan", "fail-after:-1", "", 180, 6, RigConfig::I2C::Ok, 0, false, "2.5", 0},
      {"", "6x", "ABSENT", "REFUSE", 180, 6, RigConfig::I2C::Ok, 0, false, "many", 0},
  };
  // A null value removes the variable, so no row sees what the row before it had set.
  auto set = [](const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  };
  ::unsetenv("KESTRAVA_SIM_TRACE");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.angle ? c.angle : "-") << " " << (c.speed ? c.speed : "-") << " "
                 << (c.i2c ? c.i2c : "-") << " " << (c.gpio ? c.gpio : "-"));
    set("KESTRAVA_SIM_ANGLE", c.angle);
    set("KESTRAVA_SIM_SPEED", c.speed);
    set("KESTRAVA_SIM_I2C", c.i2c);
    set("KESTRAVA_SIM_GPIO", c.gpio);
    set("KESTRAVA_SIM_PER_CLIENT", c.per_client);
    ::testing::internal::CaptureStderr();
    // Malformed values make this print a message. The capture only keeps that out of the test
    // output here; the BusyLines test checks when it appears.
    const RigConfig got = ConfigFromEnv();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.start_angle, c.want_angle);
    // Zero is a valid speed and stays 0, while a negative one, "nan" or trailing letters bring
    // back 6.
    EXPECT_EQ(got.speed, c.want_speed);
    EXPECT_EQ(got.i2c, c.want_i2c);
    EXPECT_EQ(got.fail_after, c.want_fail_after);
    EXPECT_EQ(got.gpio_refuse, c.want_refuse);
    EXPECT_EQ(got.trace_path, "");
    EXPECT_EQ(got.per_client, c.want_per_client);
  }
  // The environment is shared by the whole process, so the variables are removed again for the
  // tests that follow.
  for (const char* name : {"KESTRAVA_SIM_ANGLE", "KESTRAVA_SIM_SPEED", "KESTRAVA_SIM_I2C",
                           "KESTRAVA_SIM_GPIO", "KESTRAVA_SIM_PER_CLIENT"}) {
    ::unsetenv(name);
  }
}

// One bad entry discards the whole list: "fail-at:3," gives no failure at 3 but a bus that works.
// For the obstacle, -95 is still accepted and 456 is not.
TEST(SimConfig, FailAtListAndObstacleFromEnvironment) {
  struct Case {
    const char* i2c;
    const char* block;
    RigConfig::I2C want_i2c;
    std::vector<int> want_fail_at;
    std::optional<double> want_block;
  };
  const Case cases[] = {
      {"fail-at:3", "200", RigConfig::I2C::FailAt, {3}, 200},
      {"fail-at:3,7,12", "-95", RigConfig::I2C::FailAt, {3, 7, 12}, -95},
      // Malformed: no failures, no obstacle.
      {"fail-at:", "456", RigConfig::I2C::Ok, {}, std::nullopt},
      {"fail-at:0", "abc", RigConfig::I2C::Ok, {}, std::nullopt},
      {"fail-at:3,", "", RigConfig::I2C::Ok, {}, std::nullopt},
      {"fail-at:2.5", "nan", RigConfig::I2C::Ok, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.i2c << " " << c.block);
    ::setenv("KESTRAVA_SIM_I2C", c.i2c, 1);
    ::setenv("KESTRAVA_SIM_BLOCK", c.block, 1);
    ::testing::internal::CaptureStderr();
    const RigConfig got = ConfigFromEnv();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.i2c, c.want_i2c);
    EXPECT_EQ(got.fail_at, c.want_fail_at);
    // An unusable value must leave the optional empty and not 0, since 0 would be an obstacle at a
    // real angle.
    EXPECT_EQ(got.block, c.want_block);
  }
  ::unsetenv("KESTRAVA_SIM_I2C");
  ::unsetenv("KESTRAVA_SIM_BLOCK");
}

TEST(SimConfig, BusyLines) {
  struct Case {
    const char* value;
    std::vector<int> busy;
  } cases[] = {
      {"busy:27", {27}},
      {"busy:17,22", {17, 22}},
      // Malformed: nothing busy, with the fallback line.
      {"busy:", {}},
      {"busy:54", {}},
      {"busy:27,", {}},
      {"busy:2x", {}},
      {"busy:-1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("KESTRAVA_SIM_GPIO", c.value, 1);
    ::testing::internal::CaptureStderr();
    const RigConfig got = ConfigFromEnv();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.gpio_busy, c.busy);
    EXPECT_FALSE(got.gpio_refuse);
    // The message appears exactly when the value was refused. In this table those are the rows
    // with an empty list, so a valid value must stay silent.
    EXPECT_EQ(err.empty(), !c.busy.empty()) << err;
  }
  ::unsetenv("KESTRAVA_SIM_GPIO");
}

}  // namespace
}  // namespace kestrava::sim
