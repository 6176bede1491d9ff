// The end of the real service on the simulated rig while the mast moves: on
// a stop signal, on a fatal signal, and -pins-low after a killed service.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "motion_service.h"

namespace kestrava::testing {
namespace {

TEST_F(Motion, TerminationWhileRunningStopsSoftly) {
  Start(180);
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%"));
  service_.proc->Signal(SIGTERM);
  ASSERT_EQ(service_.proc->Wait(10s), 0);
  std::string log = Log();
  size_t watcher = log.find("🛑 Beende Programm – Motor wird gestoppt ...\n");
  ASSERT_NE(watcher, std::string::npos) << log;
  EXPECT_NE(log.find("🧘 Sanftes Stoppen gestartet...", watcher), std::string::npos);
  EXPECT_NE(log.find("🛑 PWM-Loop beendet", watcher), std::string::npos);
  EXPECT_NE(log.find("✅ Motor gestoppt.", watcher), std::string::npos);
  ExpectStoppedWithPinsLow();
}

TEST_F(Motion, TerminationDuringAReversalLeavesNothingDriving) {
  // The move task reverses; the signal comes while the reversal's soft stop
  // ramps down, and the move task keeps asking for the new direction.
  Start(180);
  ASSERT_EQ(Get("/settarget?angle=100").status, 200);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(Get("/settarget?angle=359").status, 200);
  const auto second_target = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitLog("↩️ Richtungswechsel erkannt → StopSoft()", 5s)) << Log();
  std::this_thread::sleep_until(
      std::max(second_target + 400ms, std::chrono::steady_clock::now() + 100ms));
  service_.proc->Signal(SIGTERM);
  ASSERT_EQ(service_.proc->Wait(10s), 0) << Log();
  std::string log = Log();
  size_t watcher = log.find("🛑 Beende Programm – Motor wird gestoppt ...\n");
  ASSERT_NE(watcher, std::string::npos) << log;
  EXPECT_NE(log.find("✅ Motor gestoppt.", watcher), std::string::npos) << log;
  EXPECT_EQ(log.find("🔄 PWM-Loop gestartet", watcher), std::string::npos) << log;
  ExpectStoppedWithPinsLow();
}

TEST_F(Motion, FatalSignalDuringAManualMoveLeavesTheLinesLow) {
  // qemu-user takes these signals for the program it runs and dies its own way.
  if (std::getenv("KESTRAVA_TEST_EMULATOR")) GTEST_SKIP() << "native only";
  for (int sig : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Fresh();
    Start(180);
    ASSERT_EQ(Get("/manual?dir=right").status, 200);
    ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
    service_.proc->Signal(sig);
    EXPECT_EQ(service_.proc->Wait(10s), 128 + sig);  // it still dies by the signal
    ExpectStoppedWithPinsLow();
  }
}

TEST_F(Motion, PinsLowDrivesTheLinesAKilledServiceLeftHigh) {
  Start(180);
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  service_.proc->Signal(SIGKILL);
  service_.proc->Wait(10s);
  ASSERT_TRUE(ReadTrace(*dir_ / "trace").last_level[27]) << "the bridge drives on";

  ProcessOptions o;
  o.args = {"-pins-low"};
  o.cwd = dir_->path();
  o.env = {{"KESTRAVA_SIM_TRACE", (*dir_ / "trace").string()}};
  auto p = Process::Start(SimBinary(), o);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stderr(), "");
  ExpectStoppedWithPinsLow();

  // Without the lines: the GPIO's fatal line, status 1.
  for (const char* gpio : {"refuse", "busy:22"}) {
    o.env["KESTRAVA_SIM_GPIO"] = gpio;
    auto failing = Process::Start(SimBinary(), o);
    EXPECT_EQ(failing->Wait(), 1) << gpio;
    EXPECT_NE(failing->Stderr().find(" GPIO konnte nicht geöffnet werden: "), std::string::npos)
        << failing->Stderr();
  }
}

}  // namespace
}  // namespace kestrava::testing
