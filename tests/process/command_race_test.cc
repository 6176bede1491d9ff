// The real service on the simulated rig, with real clients on two
// connections: a motion command whose reading is under way when a STOP
// arrives on another connection never turns the mast after the STOP, over
// HTTPS and over rotctld. And Ctrl-Z (SIGTSTP) stops the motor before the
// process stops; SIGCONT finds it idle.
//
// The tests wait for the service's own signs, never for a time: the
// converter's record of each conversion it starts (so the command is known
// to have reached the loop and to wait for its reading), the log, the
// replies, the process state.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "motion_service.h"
#include "rotctld_service.h"
#include "support/process.h"

namespace kestrava::testing {
namespace {

// Lines in a file that the service appends to; 0 while there is none.
int LinesIn(const std::filesystem::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Waits, checking every millisecond, until `ready` holds; false after 30 s.
template <typename F>
bool Await(F ready) {
  const auto deadline = Clock::now() + 30s;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An HTTPS connection held open by openssl s_client, requests written to it
// whole.
class TlsConnection {
 public:
  explicit TlsConnection(int port) {
    ProcessOptions o;
    o.args = {"s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)};
    o.stdin_pipe = true;
    proc_ = Process::Start("/usr/bin/openssl", o);
  }
  ~TlsConnection() { proc_->CloseStdin(); }
  void Request(std::string_view path) {
    proc_->WriteStdin(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", path));
  }
  // Waits until the replies so far hold `needle` `count` times.
  bool WaitReply(std::string_view needle, int count = 1) {
    return Await([&] { return CountOf(proc_->Stdout(), needle) >= count; });
  }
  std::string Replies() { return proc_->Stdout(); }

 private:
  std::unique_ptr<Process> proc_;
};

class CommandRace : public Rotctld {
 protected:
  void StartRace(double speed = 12) {
    Start(180, {{"KESTRAVA_SIM_SPEED", fmt::format("{}", speed)},
                {"KESTRAVA_SIM_CONVERSIONS", (dir_ / "conversions").string()}});
  }
  // Waits until the converter has started more than `n` conversions; as
  // closely as it can, so that what follows lands within the conversion.
  bool WaitConversionAfter(int n) {
    const auto deadline = Clock::now() + 30s;
    while (LinesIn(dir_ / "conversions") <= n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  int Conversions() { return LinesIn(dir_ / "conversions"); }

  // After the race, whatever the order it took: the command acted before
  // the STOP came (its line first, then the STOP ends what it started), or
  // it was answered as stopped and nothing ran. Nothing acts after the STOP.
  void ExpectNothingDrivesAfterTheStop(const std::string& command_reply, const char* gestoppt,
                                       const std::string& acted, const char* ended) {
    const std::string log = Log();
    const size_t stop = log.find("🛑 STOP gedrückt → Motor sanft abbremsen\n");
    ASSERT_NE(stop, std::string::npos) << log;
    const size_t first = log.find(acted);
    if (first == std::string::npos) {
      EXPECT_NE(command_reply.find(gestoppt), std::string::npos) << command_reply;
      EXPECT_EQ(log.find("🔄 PWM-Loop gestartet"), std::string::npos) << log;
    } else {
      EXPECT_LT(first, stop) << log;
      ASSERT_TRUE(WaitLog(ended)) << Log();
    }
    EXPECT_EQ(Log().find(acted, stop), std::string::npos) << Log();
    EXPECT_LE(CountInLog("🔄 PWM-Loop gestartet"), 1) << Log();
    // The loop has taken everything sent before: a position query reads
    // after it, and the mast stands with all lines low.
    const double a = Angle();
    const double b = Angle();
    EXPECT_NEAR(a, b, 0.05);
    TraceEnd t = ReadTrace(dir_ / "trace");
    for (int pin : {wiring::kIn1, wiring::kIn2, wiring::kEnable}) {
      EXPECT_FALSE(t.last_level[pin]) << "pin " << pin;
    }
  }

  void RaceOverRotctld(const char* command, const std::string& acted, const char* ended) {
    StartRace();
    Client a(port_), b(port_);
    ASSERT_TRUE(a.connected() && b.connected());
    // Both connections taken by the service.
    a.Send("_\n");
    b.Send("_\n");
    a.ReadUntil("\n");
    b.ReadUntil("\n");
    const int before = Conversions();
    a.Send(command);
    ASSERT_TRUE(WaitConversionAfter(before));  // the command waits for its reading
    b.Send("S\n");
    EXPECT_EQ(b.ReadUntil("\n"), "RPRT 0\n");
    const std::string reply = a.ReadUntil("\n");
    EXPECT_TRUE(reply == "RPRT 0\n" || reply == "RPRT -1\n") << reply;
    ExpectNothingDrivesAfterTheStop(reply, "RPRT -1", acted, ended);
  }
};

TEST_F(CommandRace, HttpsManualThenStopOnAnotherConnection) {
  StartRace();
  TlsConnection manual(service_.port), stop(service_.port);
  // Both connections up, the handshakes done.
  manual.Request("/version");
  stop.Request("/version");
  ASSERT_TRUE(manual.WaitReply("HTTP/1.1 200"));
  ASSERT_TRUE(stop.WaitReply("HTTP/1.1 200"));
  const int before = Conversions();
  manual.Request("/manual?dir=right");
  ASSERT_TRUE(WaitConversionAfter(before));  // the command waits for its reading
  stop.Request("/rotate?dir=stop");
  ASSERT_TRUE(stop.WaitReply("HTTP/1.1 200", 2));
  ASSERT_TRUE(manual.WaitReply("HTTP/1.1 ", 2));
  ExpectNothingDrivesAfterTheStop(manual.Replies(), "HTTP/1.1 409", "↪️ Manuell nach rechts\n",
                                  "✅ Motor gestoppt.\n");
  if (manual.Replies().find("HTTP/1.1 409") != std::string::npos) {
    EXPECT_NE(manual.Replies().find("Gestoppt\n"), std::string::npos) << manual.Replies();
  }
}

TEST_F(CommandRace, RotctldMoveThenStopOnAnotherConnection) {
  RaceOverRotctld("M 16 -1\n", "↪️ Manuell nach rechts\n", "✅ Motor gestoppt.\n");
}

TEST_F(CommandRace, RotctldPositionThenStopOnAnotherConnection) {
  RaceOverRotctld("P 230 10\n", "🎯 Neuer Zielwinkel", "🏁 Bewegung abgeschlossen.\n");
}

// The process state letter from /proc/<pid>/stat: R, S, T (stopped) …
char ProcState(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

bool WaitState(int pid, char state) {
  return Await([&] { return ProcState(pid) == state; });
}

TEST_F(CommandRace, CtrlZStopsTheMotorBeforeTheProcessStops) {
  StartRace(6);
  ASSERT_EQ(Ask("M 16 -1\n", 7), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%\n")) << Log();
  const int pid = service_.proc->pid();
  service_.proc->Signal(SIGTSTP);
  ASSERT_TRUE(WaitLog("⏸️  Programm angehalten, weiter mit SIGCONT (fg)\n")) << Log();
  ASSERT_TRUE(WaitState(pid, 'T')) << ProcState(pid);
  // Stopped with the bridge idle: the soft stop ran to its end first.
  const std::string log = Log();
  const size_t asked = log.find("⏸️  Programm wird angehalten – Motor wird gestoppt ...\n");
  ASSERT_NE(asked, std::string::npos);
  EXPECT_NE(log.find("✅ Motor gestoppt.\n", asked), std::string::npos) << log;
  TraceEnd t = ReadTrace(dir_ / "trace");
  for (int pin : {wiring::kIn1, wiring::kIn2, wiring::kEnable}) {
    EXPECT_FALSE(t.last_level[pin]) << "pin " << pin;
  }
  const int changes = t.lines;

  // SIGTTIN and SIGTTOU change nothing; SIGCONT lets it go on, idle.
  service_.proc->Signal(SIGCONT);
  ASSERT_TRUE(WaitLog("▶️  Programm läuft weiter\n")) << Log();
  service_.proc->Signal(SIGTTIN);
  service_.proc->Signal(SIGTTOU);
  const double a = Angle();
  EXPECT_TRUE(std::isfinite(a));
  EXPECT_NE(ProcState(pid), 'T');
  EXPECT_EQ(ReadTrace(dir_ / "trace").lines, changes);  // no pin changed since
  EXPECT_EQ(CountInLog("🔄 PWM-Loop gestartet"), 1);
  // And it takes commands again.
  ASSERT_EQ(Ask("M 8 -1\n", 7), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("🔄 PWM-Loop gestartet", 30s, 2)) << Log();
  ASSERT_EQ(Ask("S\n", 7), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n", 30s, 2)) << Log();
}

}  // namespace
}  // namespace kestrava::testing
