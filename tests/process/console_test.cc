// The console calibration and the signal watcher, on the real kestrava-sim.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/process.h"

namespace kestrava::testing {
namespace {

const char kPrompt1[] =
    "⚙️  Starte Kalibrierung...\n➡️  Drehe Potentiometer auf Minimum und drücke Enter.\n";
const char kPrompt2[] = "➡️  Drehe Potentiometer auf Maximum und drücke Enter.\n";
const char kOldFile[] = "{\"min_voltage\": 0.5, \"max_voltage\": 2.5}";
const char kTooClose[] =
    "❌ Kalibrierung nicht gespeichert: Minimum und Maximum liegen zu nah beieinander\n";
const char kWatcherLine[] = "🛑 Beende Programm – Motor wird gestoppt ...\n";

std::unique_ptr<Process> StartCalibration(const ScratchDir& dir,
                                          std::map<std::string, std::string> env = {},
                                          bool pipe = false) {
  ProcessOptions o;
  o.args = {"-calibrate"};
  o.env = std::move(env);
  o.cwd = dir.path();
  o.stdin_pipe = pipe;
  return Process::Start(SimBinary(), o);
}

TEST(ConsoleCalibration, ReadingsAtOnePlaceAreNotStored) {
  // At the end of input both waits end at once: the mast cannot have moved,
  // and two equal points would make every angle infinite or not a number.
  ScratchDir dir;
  dir.Write("calibration.json", kOldFile);
  auto p = StartCalibration(dir, {{"KESTRAVA_SIM_ANGLE", "90"}});
  ASSERT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stdout(), std::string(kPrompt1) + kPrompt2 + kTooClose);
  EXPECT_EQ(dir.Read("calibration.json"), kOldFile);
  EXPECT_EQ(p->Stderr().find("🚀"), std::string::npos);
}

TEST(ConsoleCalibration, EachWaitNeedsItsOwnLineEnd) {
  ScratchDir dir;
  auto p = StartCalibration(dir, {}, /*pipe=*/true);
  ASSERT_TRUE(p->WaitForStdout(kPrompt1));
  p->WriteStdin("text typed before Enter");
  ASSERT_TRUE(p->WaitReadingStdin());  // it has read all and waits for more
  EXPECT_EQ(p->Stdout(), kPrompt1);    // still waiting: no line end yet
  p->WriteStdin("\n");
  ASSERT_TRUE(p->WaitForStdout(kPrompt2));
  ASSERT_TRUE(p->WaitReadingStdin());
  EXPECT_EQ(p->Stdout().find("✅"), std::string::npos);  // the typed text did not count twice
  p->WriteStdin("\n");
  ASSERT_EQ(p->Wait(), 0);
  // The mast stood still, so the pair is refused (the unit test has pairs
  // that are stored).
  EXPECT_EQ(p->Stdout(), std::string(kPrompt1) + kPrompt2 + kTooClose);
}

TEST(ConsoleCalibration, FailedReadingLeavesTheFileAlone) {
  for (const char* mode : {"fail-after:0", "fail-after:1"}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    dir.Write("calibration.json", kOldFile);
    auto p = StartCalibration(dir, {{"KESTRAVA_SIM_I2C", mode}});
    ASSERT_EQ(p->Wait(), 0);
    std::string out = p->Stdout();
    EXPECT_NE(out.find("❌ Fehler beim Lesen der Spannung"), std::string::npos) << out;
    EXPECT_NE(out.find("fehlgeschlagen: "), std::string::npos) << out;  // the cause is named
    EXPECT_EQ(out.find("✅"), std::string::npos);
    EXPECT_EQ(dir.Read("calibration.json"), kOldFile);
  }
}

TEST(SignalWatcher, InterruptWhileWaitingForEnter) {
  for (int signals : {1, 2}) {
    SCOPED_TRACE(signals);
    ScratchDir dir;
    dir.Write("calibration.json", kOldFile);
    auto p = StartCalibration(dir, {}, /*pipe=*/true);
    ASSERT_TRUE(p->WaitForStdout(kPrompt1));
    for (int i = 0; i < signals; ++i) p->Signal(i == 0 ? SIGINT : SIGTERM);
    ASSERT_EQ(p->Wait(), 0);
    std::string err = p->Stderr();
    size_t first = err.find(kWatcherLine);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(kWatcherLine, first + 1), std::string::npos) << err;
    EXPECT_EQ(dir.Read("calibration.json"), kOldFile);
  }
}

}  // namespace
}  // namespace kestrava::testing
