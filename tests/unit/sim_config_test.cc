// The simulated rig's settings from the KESTRAVA_SIM_* variables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/rig.h"
#include "support/sim_rig.h"

namespace kestrava::sim {
namespace {

using namespace std::chrono_literals;

// Each row is one complete environment: every variable in the table is set or removed before
// ConfigFromEnv runs, so nothing carries over from the row before. The checks don't abort the
// test, so a failing row still lets the others run and the cleanup at the end happen.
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
    // Rows that leave out the last two fields run with the variable unset and expect 0, the same
    // result as a rejected value such as "2.5".
    const char* per_client = nullptr;
    std::size_t want_per_client = 0;
  };
  // Zero is a real setting for angle, speed and the fail-after count: "fail-after:0" must give
  // FailAfter with 0, not Ok. A rejected value costs only its own setting, and here it yields what
  // the first row gets with nothing set: 180, 6, Ok.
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
  // A null pointer removes the variable, so a row can tell an unset variable from one that holds
  // unusable text.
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
    // The output is captured only to keep fallback messages out of the test log; this test checks
    // values alone.
    const RigConfig got = ConfigFromEnv();
    ::testing::internal::GetCapturedStderr();
    // Exact comparison is fine here, since values such as 90.5 have an exact binary form.
    EXPECT_EQ(got.start_angle, c.want_angle);
    EXPECT_EQ(got.speed, c.want_speed);
    EXPECT_EQ(got.i2c, c.want_i2c);
    EXPECT_EQ(got.fail_after, c.want_fail_after);
    EXPECT_EQ(got.gpio_refuse, c.want_refuse);
    EXPECT_EQ(got.trace_path, "");
    EXPECT_EQ(got.per_client, c.want_per_client);
  }
  // The environment belongs to the whole process, so a value left behind would reach later tests
  // in the same run.
  for (const char* name : {"KESTRAVA_SIM_ANGLE", "KESTRAVA_SIM_SPEED", "KESTRAVA_SIM_I2C",
                           "KESTRAVA_SIM_GPIO", "KESTRAVA_SIM_PER_CLIENT"}) {
    ::unsetenv(name);
  }
}

TEST(SimConfig, FailAtListAndObstacleFromEnvironment) {
  struct Case {
    const char* i2c;
    const char* block;
    RigConfig::I2C want_i2c;
    std::vector<int> want_fail_at;
    std::optional<double> want_block;
  };
  // The malformed rows spoil both variables at once. One bad element drops the entire list:
  // "fail-at:3," gives Ok and no entries, not {3}.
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
    // Vector equality also checks the order, so 3,7,12 must come back as written.
    EXPECT_EQ(got.fail_at, c.want_fail_at);
    EXPECT_EQ(got.block, c.want_block);
  }
  ::unsetenv("KESTRAVA_SIM_I2C");
  ::unsetenv("KESTRAVA_SIM_BLOCK");
}

TEST(SimConfig, Wiring) {
  struct Case {
    const char* value;
    // True when ConfigFromEnv must report on stderr that it rejected the value.
    bool pot, motor, fallback;
  } cases[] = {
      {"normal", false, false, false},
      {"pot-reversed", true, false, false},
      {"motor-reversed", false, true, false},
      {"pot-reversed,motor-reversed", true, true, false},
      // Malformed: the normal wiring, with the fallback line.
      {"pot-reversed,", false, false, true},
      {"reversed", false, false, true},
      {"", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("KESTRAVA_SIM_WIRING", c.value, 1);
    ::testing::internal::CaptureStderr();
    const RigConfig got = ConfigFromEnv();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A trailing comma voids the valid word before it: "pot-reversed," must leave both flags
    // false.
    EXPECT_EQ(got.reversed_pot, c.pot);
    EXPECT_EQ(got.reversed_motor, c.motor);
    // This works both ways: a rejected value must print something, and an accepted one must stay
    // silent.
    EXPECT_EQ(err.empty(), !c.fallback) << err;
  }
  ::unsetenv("KESTRAVA_SIM_WIRING");
}

// The busy list shares its variable with "refuse", so each row also checks that gpio_refuse stays
// false.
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
    // The expected list doubles as the malformed marker: {27} demands silence, while {} for
    // "busy:54" demands a message. A valid row expecting an empty list would therefore need a flag
    // of its own.
    EXPECT_EQ(err.empty(), !c.busy.empty()) << err;
  }
  ::unsetenv("KESTRAVA_SIM_GPIO");
}

}  // namespace
}  // namespace kestrava::sim
