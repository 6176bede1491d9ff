// The power buttons' task as the board runs it: "sudo" found through PATH,
// here a fake one that notes its arguments and ends with a chosen status.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "hardware/ads1115.h"
#include "hardware/calibration.h"
#include "hardware/motor.h"
#include "platform/event_loop.h"
#include "rotator/rotator.h"
#include "sim/rig.h"
#include "support/handler.h"
#include "support/process.h"
#include "web/endpoints.h"

namespace kestrava::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NoDevice : public I2CDevice {
 public:
  Error Write(std::span<const std::uint8_t>) override { return Error("no device"); }
  Error Read(std::span<std::uint8_t>) override { return Error("no device"); }
  void Close() override {}
};

TEST(BoardPowerTask, RunsSudoFromThePathAfterTheDelayAndLogsItsFailure) {
  testing::ScratchDir dir;
  const std::string calls = (dir / "sudo-calls").string();
  const std::string status = (dir / "sudo-status").string();
  dir.Write("bin/sudo",
            fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\nexit $(cat '{}')\n", calls, status));
  chmod((dir / "bin/sudo").c_str(), 0755);
  ::setenv("PATH", ((dir / "bin").string() + ":/usr/bin:/bin").c_str(), 1);

  sim::Rig rig(sim::RigConfig{});
  const std::unique_ptr<hardware::Motor> motor = hardware::NewMotorOn(rig.OpenGpio());
  hardware::ADS1115 ads(std::make_unique<NoDevice>(), hardware::DefaultCalibration());
  // The real delay before sudo: the core on a loop of its own thread.
  ThreadLoop loop;
  rotator::Rotator core(loop, *motor, ads, "2.5 vom BuildDate");
  std::promise<void> started;
  core.Start([&started] { started.set_value(); });
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  Endpoints server(core);
  const Handler shutdown = [&server](ReplyWriter& w, const Request& r) {
    return server.handleShutdown(w, r);
  };
  struct Case {
    const char* action;
    const char* exit_status;
    const char* args;
    const char* last_line;
  } cases[] = {
      {"shutdown", "0", "shutdown -h now\n",
       "🖥️  Raspberry Pi wird jetzt heruntergefahren ...\n"},
      {"reboot", "1", "reboot\n", "❌ Fehler beim Reboot: exit status 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    std::filesystem::remove(calls);
    dir.Write("sudo-status", c.exit_status);
    ::testing::internal::CaptureStderr();
    Request r;
    r.method = "GET";
    r.query = std::string("action=") + c.action;
    const auto start = Clock::now();
    const ReplyWriter w = RunHandler(shutdown, r);
    EXPECT_EQ(w.status(), 200);
    while (dir.Read("sudo-calls").empty() && Clock::now() - start < 10s) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(Clock::now() - start, 2s);
    std::this_thread::sleep_for(200ms);  // the task's last line follows sudo's end
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dir.Read("sudo-calls"), c.args);
    ASSERT_GE(log.size(), std::string_view(c.last_line).size());
    EXPECT_EQ(log.substr(log.size() - std::string_view(c.last_line).size()), c.last_line) << log;
  }
}

}  // namespace
}  // namespace kestrava::web
