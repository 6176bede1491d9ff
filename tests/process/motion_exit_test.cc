// The end of the real service on the simulated rig while the mast moves: on
// a stop signal, on a fatal signal, and -pins-low after a killed service.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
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
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  ASSERT_EQ(Get("/settarget?angle=359").status, 200);
  ASSERT_TRUE(WaitLog("↩️ Richtungswechsel erkannt → StopSoft()")) << Log();
  // The ramp's first step down from full speed.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string log = Log();
    return log.find("🧘 RampDown d= 80", log.find("↩️ Richtungswechsel")) !=
           std::string::npos;
  })) << Log();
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

TEST_F(Motion, HangupAndQuitEndTheServiceAsTerminationDoes) {
  for (int sig : {SIGHUP, SIGQUIT, SIGINT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    Fresh();
    Start(180);
    ASSERT_EQ(Get("/manual?dir=right").status, 200);
    ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
    service_.proc->Signal(sig);
    ASSERT_EQ(service_.proc->Wait(10s), 0) << Log();
    std::string log = Log();
    const size_t watcher = log.find("🛑 Beende Programm – Motor wird gestoppt ...\n");
    ASSERT_NE(watcher, std::string::npos) << log;
    EXPECT_NE(log.find("🧘 Sanftes Stoppen gestartet...", watcher), std::string::npos) << log;
    EXPECT_NE(log.find("✅ Motor gestoppt.", watcher), std::string::npos) << log;
    ExpectStoppedWithPinsLow();
  }
}

TEST_F(Motion, EverySignalThatEndsTheProcessLeavesTheLinesLow) {
  // qemu-user keeps some of these for itself or dies its own way on them.
  if (std::getenv("KESTRAVA_TEST_EMULATOR")) GTEST_SKIP() << "native only";
  for (int sig :
       {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS, SIGTRAP}) {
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

TEST_F(Motion, BrokenPipeEndsNothing) {
  // A SIGPIPE from outside, during a motion: nothing happens.
  Start(180);
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  service_.proc->Signal(SIGPIPE);
  ASSERT_EQ(Get("/version").status, 200);
  EXPECT_TRUE(service_.proc->Running());
  EXPECT_TRUE(ReadTrace(*dir_ / "trace").last_level[wiring::kIn2]);  // still driving
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << Log();
  ExpectStoppedWithPinsLow();
}

TEST_F(Motion, ClosedLogPipeEndsNoMotion) {
  // `kestrava-sim | head` once head has ended: every log line fails to be
  // written, and the service runs on all the same.
  PrepareServiceDir(*dir_);
  const auto trace = *dir_ / "trace";
  ProcessOptions o;
  const int port = FreePort();
  o.args = {"-addr", "127.0.0.1:" + std::to_string(port)};
  o.cwd = dir_->path();
  o.env = {{"KESTRAVA_SIM_ANGLE", "180"},
           {"KESTRAVA_SIM_SPEED", "24"},
           {"KESTRAVA_SIM_TRACE", trace.string()}};
  o.stderr_broken_pipe = true;
  auto proc = Process::Start(SimBinary(), o);
  auto until = [&](const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      if (done()) return true;
    }
    return false;
  };
  ASSERT_TRUE(until([&] { return Curl(port, "/version").status == 200 || !proc->Running(); }));
  ASSERT_TRUE(proc->Running()) << "ended by " << proc->Wait(0ms).value_or(-1);
  ASSERT_EQ(Curl(port, "/manual?dir=right").status, 200);
  // Full speed and well on its way: the lines of the ramp went nowhere.
  ASSERT_TRUE(until([&] { return ReadTrace(trace).max_angle > 230 || !proc->Running(); }));
  EXPECT_TRUE(proc->Running());
  ASSERT_EQ(Curl(port, "/rotate?dir=stop").status, 200);
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(10s), 0);
  ExpectStoppedWithPinsLow();
}

TEST_F(Motion, TerminationDuringStopJoinsItsSoftStop) {
  Start(180);
  ASSERT_EQ(Get("/manual?dir=right").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  ASSERT_EQ(Get("/rotate?dir=stop").status, 200);
  ASSERT_TRUE(WaitLog("🧘 RampDown d= 80")) << Log();
  service_.proc->Signal(SIGTERM);
  ASSERT_EQ(service_.proc->Wait(10s), 0) << Log();
  const std::string log = Log();
  // One soft stop, which the signal waited for; no second one that finds
  // nobody to answer.
  EXPECT_EQ(CountOf(log, "🧘 Sanftes Stoppen gestartet..."), 1) << log;
  EXPECT_EQ(CountOf(log, "✅ Motor gestoppt."), 1) << log;
  EXPECT_EQ(log.find("Zwangsstopp"), std::string::npos) << log;
  EXPECT_LT(log.find("🛑 Beende Programm"), log.find("✅ Motor gestoppt.")) << log;
  ExpectStoppedWithPinsLow();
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
