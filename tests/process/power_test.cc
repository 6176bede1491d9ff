// The power endpoint through the real service on the simulated rig.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "motion_service.h"

namespace kestrava::testing {
namespace {

// The simulator never runs sudo: the power command goes to the program that
// KESTRAVA_SIM_POWER names, or only to the log. A fake sudo on PATH would
// catch a call that slipped through.
class Power : public Motion {
 protected:
  void StartWithPower(int exit_status, bool with_program = true) {
    for (const char* name : {"sudo", "power"}) {
      dir_->Write(std::string("bin/") + name,
                  fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\nexit {}\n",
                              (*dir_ / (std::string(name) + "-calls")).string(), exit_status));
      chmod((*dir_ / "bin" / name).c_str(), 0755);
    }
    std::map<std::string, std::string> env{{"PATH", (*dir_ / "bin").string() + ":/usr/bin:/bin"}};
    if (with_program) env["KESTRAVA_SIM_POWER"] = (*dir_ / "bin/power").string();
    Start(180, 24, env);
  }
};

TEST_F(Power, ShutdownAndRebootRunTheirCommandAfterTwoSeconds) {
  StartWithPower(0);
  struct Case {
    const char* action;
    const char* status;
    const char* line;
    const char* args;
  } cases[] = {
      {"shutdown", "shutdown initiated", "🖥️  Raspberry Pi wird jetzt heruntergefahren ...\n",
       "shutdown -h now\n"},
      {"reboot", "reboot initiated", "🖥️  Raspberry Pi wird neu gestartet ...\n", "reboot\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.action);
    std::filesystem::remove(*dir_ / "power-calls");
    int warnings = 0;
    for (size_t p = Log().find("⚠️  Shutdown über"); p != std::string::npos;
         p = Log().find("⚠️  Shutdown über", p + 1))
      ++warnings;
    auto t0 = std::chrono::steady_clock::now();
    HttpReply r = Get(std::string("/shutdown?action=") + c.action);
    EXPECT_EQ(r.body, std::string("{\"status\":\"") + c.status + "\"}\n");
    EXPECT_TRUE(WaitLog("⚠️  Shutdown über Weboberfläche angefordert!\n", 1s, warnings + 1));
    EXPECT_EQ(Log().find(c.line), std::string::npos);  // not yet
    ASSERT_TRUE(WaitLog(c.line, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (dir_->Read("power-calls").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dir_->Read("power-calls"), c.args);
  }
  EXPECT_EQ(Log().find("❌"), std::string::npos);
  EXPECT_EQ(dir_->Read("sudo-calls"), "");
}

TEST_F(Power, WithoutAProgramTheCommandIsOnlyLogged) {
  StartWithPower(0, false);
  struct Case {
    const char* action;
    const char* line;
  } cases[] = {
      {"shutdown", "🖥️ Simulierter Rotor: sudo shutdown -h now nicht ausgeführt\n"},
      {"reboot", "🖥️ Simulierter Rotor: sudo reboot nicht ausgeführt\n"},
  };
  for (auto& c : cases) {
    ASSERT_EQ(Get(std::string("/shutdown?action=") + c.action).status, 200);
    EXPECT_TRUE(WaitLog(c.line, 5s)) << Log();
  }
  // The line is the simulated command's whole run: it has ended, sudo unseen.
  EXPECT_EQ(dir_->Read("sudo-calls"), "");
  EXPECT_EQ(Log().find("❌"), std::string::npos) << Log();
}

// How many power requests the log reports: a line each, or, for a line that
// came again within its second, the count of the line that says so.
int PowerRequestsLogged(const std::string& log) {
  const std::string line = "⚠️  Shutdown über Weboberfläche angefordert!";
  int n = 0;
  for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) {
    const size_t after = p + line.size();
    if (log.compare(after, 1, "\n") == 0) {
      ++n;
    } else if (log.compare(after, 2, " (") == 0) {
      n += std::atoi(log.c_str() + after + 2);
    }
  }
  return n;
}

TEST_F(Power, FailingCommandAndBadActions) {
  StartWithPower(1);
  for (const char* q : {"?action=Reboot", "?action=SHUTDOWN", ""}) {
    HttpReply r = Get(std::string("/shutdown") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "Ungültige action\n") << q;
  }
  // Each request is logged; repeats within a second as one count line.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (PowerRequestsLogged(Log()) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(PowerRequestsLogged(Log()), 3) << Log();
  EXPECT_TRUE(WaitLog("⚠️  Shutdown über Weboberfläche angefordert!\n", 1s)) << Log();
  ASSERT_EQ(Get("/shutdown?action=reboot").status, 200);
  EXPECT_TRUE(WaitLog("❌ Fehler beim Reboot: exit status 1\n", 5s)) << Log();
  EXPECT_TRUE(service_.proc->Running());
}

}  // namespace
}  // namespace kestrava::testing
