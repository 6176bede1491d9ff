// The power buttons' task as the board runs it: "sudo" found through PATH,
// here a fake one that notes its arguments and ends with a chosen status.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "support/process.h"
#include "support/sim_core.h"

namespace kestrava::testing {
namespace {

TEST(BoardPowerTask, RunsSudoFromThePathAfterTheDelayAndLogsItsFailure) {
  ScratchDir dir;
  const std::string calls = (dir / "sudo-calls").string();
  const std::string status = (dir / "sudo-status").string();
  dir.Write("bin/sudo",
            fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\nexit $(cat '{}')\n", calls, status));
  chmod((dir / "bin/sudo").c_str(), 0755);
  ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);

  struct Case {
    rotator::PowerAction action;
    const char* exit_status;
    const char* args;
    const char* last_line;
  } cases[] = {
      {rotator::PowerAction::Shutdown, "0", "shutdown -h now\n",
       "🖥️  Raspberry Pi wird jetzt heruntergefahren ..."},
      {rotator::PowerAction::Reboot, "1", "reboot\n", "❌ Fehler beim Reboot: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::filesystem::remove(calls);
    dir.Write("sudo-status", c.exit_status);
    SimCore core;
    EXPECT_FALSE(core.Call<rotator::Outcome>(
        [&](auto done) { core.core().Power(c.action, done); }));
    // Nothing runs before the delay; then the command runs on the loop's
    // worker, which on simulated time is an event of the loop: once the
    // delay has passed, sudo has run and its end is logged.
    core.Run(1900ms);
    EXPECT_FALSE(std::filesystem::exists(calls));
    core.Run(200ms);
    EXPECT_EQ(core.Lines().back(), c.last_line) << ::testing::PrintToString(core.Lines());
    EXPECT_EQ(dir.Read("sudo-calls"), c.args);
  }
}

}  // namespace
}  // namespace kestrava::testing
