// The GS-232 front end in the real service on the simulated rig, driven by
// Hamlib's own GS-232 backends (rotctl) over TCP and over a serial line (a
// pty pair from socat), and by hand where a byte matters.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rotctld_service.h"
#include "support/process.h"

namespace kestrava::testing {
namespace {

constexpr char kRotctl[] = "/usr/bin/rotctl";
constexpr char kSocat[] = "/usr/bin/socat";
// A move to a target ends (arrived, or by STOP) after its motor stopped.
constexpr char kMoveEnded[] = "🏁 Bewegung abgeschlossen.";
constexpr char kMotorStopped[] = "✅ Motor gestoppt.";
constexpr char kFullSpeed[] = "⚡️ Vollgas erreicht: 100%";

// A serial line's two ends: what socat's pty pair gives.
struct PtyPair {
  std::unique_ptr<Process> socat;
  std::string board, station;
};

PtyPair StartPtyPair() {
  PtyPair p;
  ProcessOptions o;
  o.args = {"-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"};
  p.socat = Process::Start(kSocat, o);
  if (!p.socat->WaitForStderr("starting data transfer loop", 20s)) return p;
  const std::string err = p.socat->Stderr();
  const std::regex pty("PTY is (/dev/[^\\s]+)");
  std::vector<std::string> paths;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), pty); it != std::sregex_iterator();
       ++it)
    paths.push_back((*it)[1]);
  if (paths.size() == 2) {
    p.board = paths[0];
    p.station = paths[1];
  }
  return p;
}

class Gs232 : public ::testing::Test {
 protected:
  // Serves GS-232 in `dialect` ("a" or "b") on a TCP port, or on one end of
  // a pty pair; `calibration` as for PrepareServiceDir.
  void Start(double angle, const std::string& dialect, bool serial,
             std::string_view calibration = "{\n  \"min_voltage\": 1,\n  \"max_voltage\": 3\n}") {
    PrepareServiceDir(dir_, calibration);
    std::map<std::string, std::string> env = {{"KESTRAVA_SIM_ANGLE", fmt::format("{}", angle)},
                                              {"KESTRAVA_SIM_SPEED", "24"}};
    const std::string letter = dialect == "a" ? "A" : "B";
    if (serial) {
      pty_ = StartPtyPair();
      ASSERT_FALSE(pty_.board.empty()) << pty_.socat->Stderr();
      addr_ = pty_.station;
      service_ = StartService(dir_, env, {"-gs232", pty_.board, "-gs232-dialect", dialect});
      ASSERT_TRUE(service_.proc->WaitForStderr(
          fmt::format("📡 GS-232-Schnittstelle ({}) an {} mit 9600 Baud\n", letter, pty_.board)))
          << Log();
      return;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      service_ = StartService(
          dir_, env, {"-gs232", fmt::format("127.0.0.1:{}", port_), "-gs232-dialect", dialect});
      if (service_.port != 0 && service_.proc->Running()) break;
    }
    addr_ = fmt::format("127.0.0.1:{}", port_);
    ASSERT_TRUE(service_.proc->WaitForStderr(
        fmt::format("📡 GS-232-Schnittstelle ({}) auf {}\n", letter, addr_)))
        << Log();
  }
  std::string Log() { return service_.proc->Stderr(); }
  int Count(std::string_view text) {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitLog(std::string_view text, int count = 1, std::chrono::milliseconds t = 60s) {
    return service_.proc->WaitForStderr(text, t, count);
  }
  double MastAngle() { return PageAngle(service_.port); }
  struct Rotctl {
    int status;
    std::string out;
  };
  Rotctl RunRotctl(const std::string& model, std::vector<std::string> commands) {
    ProcessOptions o;
    o.args = {"-m", model, "-r", addr_};
    o.args.insert(o.args.end(), commands.begin(), commands.end());
    auto p = Process::Start(kRotctl, o);
    const auto status = p->Wait(60s);
    return {status.value_or(-1), p->Stdout() + p->Stderr()};
  }

  ScratchDir dir_;
  PtyPair pty_;
  Service service_;
  int port_ = 0;
  std::string addr_;
};

struct ClientRow {
  const char* model;    // Hamlib's model number
  const char* dialect;  // what the service answers
  bool serial;
};

class Gs232Clients : public Gs232, public ::testing::WithParamInterface<ClientRow> {};

// Set and get the position, stop a move, turn by hand and stop: each of
// Hamlib's GS-232 models against the dialect it expects, over TCP and over a
// serial line.
TEST_P(Gs232Clients, SetGetStopAndMove) {
  if (!std::filesystem::exists(kRotctl) || !std::filesystem::exists(kSocat))
    GTEST_SKIP() << "rotctl or socat missing (scripts/setup --test)";
  const ClientRow row = GetParam();
  Start(100, row.dialect, row.serial);

  // P, p and S in one run; the move it starts ends with the S.
  Rotctl r = RunRotctl(row.model, {"P", "123", "0", "p", "S"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 123.0°")) << Log();
  ASSERT_TRUE(WaitLog(kMoveEnded)) << Log();

  // The move to a position, to its end; p reads where it ended.
  r = RunRotctl(row.model, {"P", "123", "0"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog(kMoveEnded, 2)) << Log();
  EXPECT_NEAR(LatestArrival(Log()), 123, 2.5) << Log();
  r = RunRotctl(row.model, {"p"});
  ASSERT_EQ(r.status, 0) << r.out;
  double az = NAN, el = NAN;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf\n%lf", &az, &el), 2) << r.out;
  EXPECT_NEAR(az, MastAngle(), 1.0);
  EXPECT_EQ(el, 0);

  // A long move to the right end of the overlap, stopped at full speed.
  const int full = Count(kFullSpeed);
  r = RunRotctl(row.model, {"P", "450", "0"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog(kFullSpeed, full + 1)) << Log();
  r = RunRotctl(row.model, {"S"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog(kMoveEnded, 3)) << Log();
  EXPECT_LT(MastAngle(), 440);

  // By hand to the left (M 8 speed), then STOP.
  const int stopped = Count(kMotorStopped);
  r = RunRotctl(row.model, {"M", "8", "50"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog("↩️ Manuell nach links")) << Log();
  ASSERT_TRUE(WaitLog("🔄 PWM-Loop gestartet. Drehrichtung:  left")) << Log();
  r = RunRotctl(row.model, {"S"});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog(kMotorStopped, stopped + 1)) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Hamlib, Gs232Clients,
    ::testing::Values(ClientRow{"601", "a", false}, ClientRow{"603", "b", false},
                      ClientRow{"609", "a", false}, ClientRow{"611", "b", false},
                      ClientRow{"601", "a", true}, ClientRow{"603", "b", true},
                      ClientRow{"609", "a", true}, ClientRow{"611", "b", true}),
    [](const ::testing::TestParamInfo<ClientRow>& info) {
      return std::string("model") + info.param.model + (info.param.serial ? "_serial" : "_tcp");
    });

// Without a valid calibration nothing turns on its own: a position is
// refused with the protocol's error prompt, and STOP and the position
// still work. The bytes as a client sees them.
TEST_F(Gs232, RefusalsWithoutCalibration) {
  Start(100, "b", false, "");
  Client c(port_);
  c.Send("W200 000\r\r");
  EXPECT_EQ(c.ReadUntil("\n"), "?>\r\n");
  c.Send("R\r");
  EXPECT_EQ(c.ReadUntil("\n"), "?>\r\n");
  c.Send("S\rC\r");
  const std::string angle = c.ReadUntil("\n");
  EXPECT_TRUE(angle == "?>\r\n" || std::regex_match(angle, std::regex("AZ=\\d{3}\r\n"))) << angle;
  EXPECT_EQ(Log().find("🎯 Neuer Zielwinkel"), std::string::npos) << Log();
}

// A browser made to POST to this port by some web page runs nothing; the
// connection closes at the request line.
TEST_F(Gs232, HttpRequestClosesTheConnection) {
  Start(100, "b", false);
  {
    Client c(port_);
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nR\rM300\r");
    EXPECT_TRUE(c.ClosedWithin(10s));
  }
  Client c(port_);
  c.Send("C2\r");
  EXPECT_EQ(c.ReadUntil("\n"), "AZ=100  EL=000\r\n");
  EXPECT_EQ(Log().find("Manuell"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("🎯 Neuer Zielwinkel"), std::string::npos) << Log();
}

}  // namespace
}  // namespace kestrava::testing
