// The real service on a simulated rig with a brake released by a low line
// (the case where "all lines low" would release it): every way the process
// ends during a motion leaves the bridge low and the brake applied, and
// -pins-low applies a brake a killed service left released.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "motion_service.h"

namespace kestrava::testing {
namespace {

constexpr int kBrake = 5;
const std::vector<std::string> kBrakeArgs = {"-brake-pin", "5", "-brake-active", "low"};

class BrakeExit : public Motion {
 protected:
  void StartBraked() {
    PrepareServiceDir(*dir_);
    service_ = StartService(*dir_,
                            {{"KESTRAVA_SIM_ANGLE", "180"},
                             {"KESTRAVA_SIM_SPEED", "24"},
                             {"KESTRAVA_SIM_BRAKE", "5:low"},
                             {"KESTRAVA_SIM_TRACE", (*dir_ / "trace").string()}},
                            kBrakeArgs);
    ASSERT_NE(service_.port, 0) << (service_.proc ? service_.proc->Stderr() : "");
  }
  // A manual motion at full speed, the brake released before it.
  void Drive() {
    ASSERT_EQ(Get("/manual?dir=right").status, 200);
    ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
    TraceEnd t = ReadTrace(*dir_ / "trace");
    ASSERT_FALSE(t.last_level[kBrake]) << "released";
    ASSERT_TRUE(t.last_level[wiring::kIn2]);
  }
  void ExpectBrakeApplied() {
    ExpectStoppedWithPinsLow();
    EXPECT_TRUE(ReadTrace(*dir_ / "trace").last_level[kBrake]) << "the brake is released";
    EXPECT_EQ(Log().find("Simulierter Rotor: der Motor treibt gegen"), std::string::npos) << Log();
  }
};

TEST_F(BrakeExit, StopSignalsApplyTheBrakeAfterTheSoftStop) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Fresh();
    StartBraked();
    Drive();
    service_.proc->Signal(sig);
    ASSERT_EQ(service_.proc->Wait(10s), 0) << Log();
    const std::string log = Log();
    const size_t watcher = log.find("🛑 Beende Programm – Motor wird gestoppt ...\n");
    ASSERT_NE(watcher, std::string::npos) << log;
    EXPECT_LT(log.find("✅ Motor gestoppt.", watcher), log.find("🔒 Bremse angezogen", watcher))
        << log;
    ExpectBrakeApplied();
  }
}

TEST_F(BrakeExit, FatalSignalsApplyTheBrake) {
  // qemu-user takes some of these for the program it runs and dies its own way.
  if (std::getenv("KESTRAVA_TEST_EMULATOR")) GTEST_SKIP() << "native only";
  for (int sig : {SIGSEGV, SIGUSR1}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Fresh();
    StartBraked();
    Drive();
    service_.proc->Signal(sig);
    EXPECT_EQ(service_.proc->Wait(10s), 128 + sig);
    ExpectBrakeApplied();
  }
}

TEST_F(BrakeExit, PinsLowAppliesTheBrakeAKilledServiceLeftReleased) {
  StartBraked();
  Drive();
  service_.proc->Signal(SIGKILL);
  service_.proc->Wait(10s);

  ProcessOptions o;
  o.args = {"-pins-low"};
  o.args.insert(o.args.end(), kBrakeArgs.begin(), kBrakeArgs.end());
  o.cwd = dir_->path();
  o.env = {{"KESTRAVA_SIM_TRACE", (*dir_ / "trace").string()}};
  auto p = Process::Start(SimBinary(), o);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
  ExpectStoppedWithPinsLow();
  EXPECT_TRUE(ReadTrace(*dir_ / "trace").last_level[kBrake]);
}

TEST_F(BrakeExit, BadBrakeOptionsAreABadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"-brake-pin", "22"}, "invalid value \"22\" for flag -brake-pin: a line of the H-bridge"},
      {{"-brake-pin", "40"}, "invalid value \"40\" for flag -brake-pin: not a whole number in 0…27"},
      {{"-brake-pin", "5", "-brake-active", "up"},
       "invalid value \"up\" for flag -brake-active: high or low"},
      {{"-brake-release-ms", "-1"},
       "invalid value \"-1\" for flag -brake-release-ms: not a whole number in 0…10000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    ProcessOptions o;
    o.args = k.args;
    o.cwd = dir_->path();
    auto p = Process::Start(SimBinary(), o);
    EXPECT_EQ(p->Wait(), 2);
    EXPECT_EQ(p->Stderr().rfind(k.why + "\n", 0), 0u) << p->Stderr();
  }
}

}  // namespace
}  // namespace kestrava::testing
