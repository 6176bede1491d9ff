// The network rotator protocol through the real service on the simulated
// rig: Hamlib's own rotctl client, and raw sockets that talk the way the
// ham-radio programs do (Gpredict, the SatNOGS client, CQRLog,
// radiosonde_auto_rx).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/version.h"
#include "support/process.h"

namespace kestrava::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What `_` answers before the build's own text: the placeholder of a
// development build, or a release's version and date.
std::string InfoPrefix() {
  if (std::string(app::kBuildDate) == "BuildDate") return "Kestrava aktueller Arbeitsstand vom ";
  return std::string("Kestrava ") + app::kBuildVersion + " vom " + app::kBuildDate;
}

// One TCP client connection to 127.0.0.1.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void Send(std::string_view bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One recv (as Gpredict reads a reply); "" at the timeout or the end.
  std::string RecvOnce(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "";
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return "";
    }
    return std::string(buf, n);
  }
  // Reads until `want` bytes came, the peer closed, or the timeout.
  std::string Read(size_t want, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (pending_.size() < want && !closed_ && Clock::now() < deadline) {
      pending_ += RecvOnce(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - Clock::now(), Clock::duration(1ms))));
    }
    std::string out = pending_.substr(0, want);
    pending_.erase(0, want);
    return out;
  }
  // Reads up to and including `end`.
  std::string ReadUntil(std::string_view end, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (pending_.find(end) == std::string::npos && !closed_ && Clock::now() < deadline) {
      pending_ += RecvOnce(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - Clock::now(), Clock::duration(1ms))));
    }
    const size_t at = pending_.find(end);
    const size_t n = at == std::string::npos ? pending_.size() : at + end.size();
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  // `n` replies or lines in the order they came, each ending in `end`.
  std::string ReadEach(int n, std::string_view end = "\n",
                       std::chrono::milliseconds timeout = 10s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += ReadUntil(end, timeout);
    return out;
  }
  // True once the peer has closed (or reset) the connection.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!closed_ && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      if (recv(fd_, buf, sizeof buf, 0) <= 0) closed_ = true;
    }
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// The angle from a plain "p" reply ("123.40\n0.00\n").
double AngleOf(const std::string& reply) {
  double az = NAN, el = NAN;
  if (std::sscanf(reply.c_str(), "%lf\n%lf\n", &az, &el) != 2) return NAN;
  return az;
}

class Rotctld : public ::testing::Test {
 protected:
  void Start(double angle, std::map<std::string, std::string> env = {},
             std::vector<std::string> args = {}) {
    PrepareServiceDir(dir_);
    env["KESTRAVA_SIM_ANGLE"] = fmt::format("{}", angle);
    env.try_emplace("KESTRAVA_SIM_SPEED", "24");
    env["KESTRAVA_SIM_TRACE"] = (dir_ / "trace").string();
    // The rotctld port may be taken between FreePort and the bind.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> all = {"-rotctld", fmt::format("127.0.0.1:{}", port_)};
      all.insert(all.end(), args.begin(), args.end());
      service_ = StartService(dir_, env, all);
      if (service_.port != 0 && service_.proc->Running()) break;
    }
    ASSERT_TRUE(service_.proc->WaitForStderr(
        fmt::format("📡 rotctld-Schnittstelle auf 127.0.0.1:{}\n", port_)))
        << Log();
  }
  std::string Log() { return service_.proc->Stderr(); }
  bool WaitLog(std::string_view text, std::chrono::milliseconds t = 30s, int count = 1) {
    return service_.proc->WaitForStderr(text, t, count);
  }
  // One command on a connection of its own; the whole reply.
  std::string Ask(std::string_view command, size_t reply_size) {
    Client c(port_);
    c.Send(command);
    return c.Read(reply_size);
  }
  double Angle() { return AngleOf(AskAngle()); }
  std::string AskAngle() {
    Client c(port_);
    c.Send("p\n");
    return c.ReadEach(2);
  }
  // Waits until the mast has stood still for a while; its angle then.
  double SettledAngle() {
    double last = Angle();
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(300ms);
      const double now = Angle();
      if (std::fabs(now - last) < 0.05) return now;
      last = now;
    }
    return last;
  }
  // Waits until the mast has come within `tol` of `target` and stands still;
  // its angle then (or the last one seen at the timeout).
  double ReachAngle(double target, double tol = 2.5, std::chrono::seconds timeout = 60s) {
    const auto deadline = Clock::now() + timeout;
    while (std::fabs(Angle() - target) > tol && Clock::now() < deadline)
      std::this_thread::sleep_for(200ms);
    return SettledAngle();
  }
  int CountInLog(std::string_view text) {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Hamlib's network rotator client; its exit status and output.
  struct Rotctl {
    int status;
    std::string out;
  };
  Rotctl RunRotctl(std::vector<std::string> commands) {
    ProcessOptions o;
    o.args = {"-m", "2", "-r", fmt::format("127.0.0.1:{}", port_)};
    o.args.insert(o.args.end(), commands.begin(), commands.end());
    auto p = Process::Start("/usr/bin/rotctl", o);
    const auto status = p->Wait(30s);
    return {status.value_or(-1), p->Stdout() + p->Stderr()};
  }
  static bool HaveRotctl() { return std::filesystem::exists("/usr/bin/rotctl"); }

  ScratchDir dir_;
  Service service_;
  int port_ = 0;
};

TEST_F(Rotctld, RotctlTurnsTheMast) {
  if (!HaveRotctl()) GTEST_SKIP() << "rotctl (libhamlib-utils) is not installed";
  Start(180);
  // rotctl reads \dump_state at open and gives up after 2 s on a bad reply.
  const auto t0 = Clock::now();
  Rotctl r = RunRotctl({"P", "123.4", "0", "p", "_", "S"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_NE(r.out.find(InfoPrefix()), std::string::npos) << r.out;
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 123.4°\n")) << Log();
  ASSERT_TRUE(WaitLog("🛑 STOP gedrückt → Motor sanft abbremsen\n")) << Log();
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
  // The STOP may come before the move task's first step; P alone turns it.
  r = RunRotctl({"P", "150", "0"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NEAR(ReachAngle(150), 150, 2.5);

  // P to the left end limit, then K (park at 0 by default) and M each move
  // the mast themselves.
  r = RunRotctl({"P", "-90", "0"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: -90.0°\n")) << Log();
  EXPECT_NEAR(ReachAngle(-90), -90, 2.5);

  r = RunRotctl({"K"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 0.0°\n")) << Log();
  const double parked = ReachAngle(0);
  EXPECT_NEAR(parked, 0, 2.5);

  r = RunRotctl({"M", "16", "50"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog("↪️ Manuell nach rechts\n")) << Log();
  std::this_thread::sleep_for(1500ms);
  r = RunRotctl({"S"});
  ASSERT_TRUE(WaitLog("🛑 STOP gedrückt", 10s, 2)) << Log();
  const double right = SettledAngle();
  EXPECT_GT(right, parked + 3);
  r = RunRotctl({"M", "8", "50"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog("↩️ Manuell nach links\n")) << Log();
  std::this_thread::sleep_for(1500ms);
  RunRotctl({"S"});
  ASSERT_TRUE(WaitLog("🛑 STOP gedrückt", 10s, 3)) << Log();
  EXPECT_LT(SettledAngle(), right - 3);
  // Every motor line ended low.
  std::ifstream trace(dir_ / "trace");
  double ms, angle;
  int pin, level;
  std::map<int, int> last;
  while (trace >> ms >> pin >> level >> angle) last[pin] = level;
  ASSERT_FALSE(last.empty());
  for (int p : {17, 27, 22}) EXPECT_EQ(last[p], 0) << p;
}

// Replies that do not move the mast, all sent at once on one connection:
// answered in order, one after the other.
TEST_F(Rotctld, RepliesInOrderToPipelinedCommands) {
  Start(200);
  // The simulated converter's step: the angle as "p" shows it.
  const std::string az = AskAngle().substr(0, 6);
  ASSERT_TRUE(az == "199.99" || az == "200.00" || az == "200.01") << az;
  struct Case {
    std::string command, reply;
  } cases[] = {
      {"p\n", "{0}\n0.00\n"},
      {"\\get_pos\r\n", "{0}\n0.00\n"},
      {"+p\n", "get_pos:\nAzimuth: {0}\nElevation: 0.00\nRPRT 0\n"},
      {";p\n", "get_pos:;Azimuth: {0};Elevation: 0.00;RPRT 0\n"},
      {"|\\get_pos\n", "get_pos:|Azimuth: {0}|Elevation: 0.00|RPRT 0\n"},
      {"p # a comment P 10 0\n", "{0}\n0.00\n"},
      {"\\dump_state\n",
       "1\n1\nmin_az=-90.000000\nmax_az=450.000000\nmin_el=0.000000\nmax_el=90.000000\n"
       "south_zero=0\nrot_type=Az\ndone\n"},
      {"s\n", "\n"},
      {"P 451 0\n", "RPRT -1\n"},
      {"P -90.5 0\n", "RPRT -1\n"},
      {"P nan 0\n", "RPRT -1\n"},
      {"+P inf 0\n", "set_pos: inf 0\nRPRT -1\n"},
      {"M 2 0\n", "RPRT -1\n"},
      {"M UP 0\n", "RPRT -1\n"},
      {"X 1 2\n", "RPRT -11\n"},
      {"\\set_level AF 1\n", "RPRT -11\n"},
      // Arguments may follow on later lines.
      {"P\n", ""},
      {"500\n0\n", "RPRT -1\n"},
      {"\n\r\n", ""},
  };
  std::string all, expected;
  for (const Case& c : cases) {
    all += c.command;
    expected += fmt::format(fmt::runtime(c.reply), az);
  }
  Client c(port_);
  c.Send(all);
  EXPECT_EQ(c.Read(expected.size()), expected);
  // Nothing more came, nothing was stored.
  EXPECT_EQ(c.RecvOnce(300ms), "");
  EXPECT_EQ(Log().find("Zielwinkel"), std::string::npos) << Log();
  // The version is the one the service settled at start-up.
  c.Send("_\n");
  EXPECT_TRUE(c.ReadUntil("\n").starts_with(InfoPrefix()));
  c.Send("q\n");
  EXPECT_TRUE(c.ClosedWithin(5s));
}

// Gpredict: one connection; "P" then "p" each cycle, each reply read by a
// single recv; the repeats of a position under way change nothing. A comma
// stands for the decimal point. On disengage "S" then "q".
TEST_F(Rotctld, GpredictTracksOnOneConnection) {
  Start(200);
  Client c(port_);
  for (const char* pos : {"P 210.00 12.00\n", "P 210,50 12,30\n", "P 211.00 13.00\n"}) {
    c.Send(pos);
    EXPECT_EQ(c.RecvOnce(), "RPRT 0\n");
    std::this_thread::sleep_for(100ms);
    c.Send("p\n");
    const std::string reply = c.RecvOnce();
    EXPECT_TRUE(std::regex_match(reply, std::regex(R"(-?\d+\.\d\d\n0\.00\n)"))) << reply;
  }
  ASSERT_TRUE(WaitLog("✅ Ziel erreicht bei ")) << Log();
  EXPECT_EQ(CountInLog("🎯 Neuer Zielwinkel"), 1) << Log();
  EXPECT_NEAR(SettledAngle(), 210, 2);
  // Standing within 2° of the target: still a repeat.
  c.Send("P 211.50 20.00\n");
  EXPECT_EQ(c.RecvOnce(), "RPRT 0\n");
  c.Send("S\n");
  EXPECT_EQ(c.RecvOnce(), "RPRT 0\n");
  c.Send("q\n");
  EXPECT_TRUE(c.ClosedWithin(5s));
  EXPECT_EQ(CountInLog("🎯 Neuer Zielwinkel"), 1) << Log();
}

// A pass over north: the mast goes 2° on through north, not 358° back.
TEST_F(Rotctld, BearingsCrossNorthTheShortWay) {
  Start(350);
  Client c(port_);
  c.Send("P 359 0\n");
  EXPECT_EQ(c.Read(7), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("✅ Ziel erreicht bei ")) << Log();
  c.Send("P 1 0\n");
  EXPECT_EQ(c.Read(7), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 361.0°\n")) << Log();
  ASSERT_TRUE(WaitLog("✅ Ziel erreicht bei ", 30s, 2)) << Log();
  const double angle = SettledAngle();
  EXPECT_NEAR(angle, 361, 2);
  c.Send("p\n");
  EXPECT_NEAR(AngleOf(c.ReadEach(2)), angle, 1);  // absolute, not folded
}

// The SatNOGS client (and rotctl): \dump_state at open, lines read one by
// one; CQRLog: the extended forms, commands sent without waiting, each
// followed by an empty line; radiosonde_auto_rx: a new connection per
// command and no "q".
TEST_F(Rotctld, ClientPatterns) {
  Start(100);
  {
    Client satnogs(port_);
    satnogs.Send("\\dump_state\n");
    EXPECT_TRUE(satnogs.ReadUntil("done\n", 2s).ends_with("rot_type=Az\ndone\n"));
    satnogs.Send("P 120.000000 30.000000\n");
    EXPECT_EQ(satnogs.ReadUntil("\n", 2s), "RPRT 0\n");
    satnogs.Send("p\n");
    EXPECT_TRUE(std::isfinite(AngleOf(satnogs.ReadEach(2, "\n", 2s))));
  }
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 120.0°\n")) << Log();
  {
    Client cqrlog(port_);
    cqrlog.Send("+\\dump_state\n");
    const std::string state = cqrlog.ReadUntil("RPRT 0\n");
    EXPECT_NE(state.find("Minimum Azimuth: -90.000000\n"), std::string::npos) << state;
    EXPECT_TRUE(state.ends_with("done\nRPRT 0\n")) << state;
    cqrlog.Send("+p\n");
    EXPECT_TRUE(cqrlog.ReadUntil("RPRT 0\n").starts_with("get_pos:\nAzimuth: "));
    cqrlog.Send("P 130 0\n\n");
    std::this_thread::sleep_for(100ms);
    cqrlog.Send("+P 140 0\n\n");
    EXPECT_EQ(cqrlog.ReadEach(2, "RPRT 0\n"), "RPRT 0\nset_pos: 140 0\nRPRT 0\n");
  }
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 140.0°\n")) << Log();
  {
    Client radiosonde(port_);
    radiosonde.Send("P 150.0 45.0\n");
    EXPECT_EQ(radiosonde.ReadUntil("\n"), "RPRT 0\n");
  }
  {
    Client radiosonde(port_);
    radiosonde.Send("p\n");
    EXPECT_TRUE(std::isfinite(AngleOf(radiosonde.ReadEach(2))));
  }
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 150.0°\n")) << Log();
  EXPECT_NEAR(SettledAngle(), 150, 2);
}

// STOP from a tracker ends a move the page started; S followed at once by
// M 8 (CQRLog's queue) turns left once the soft stop has ended.
TEST_F(Rotctld, StopAndTheMotionQueuedBehindIt) {
  Start(180);
  ASSERT_EQ(Curl(service_.port, "/settarget?angle=300").status, 200);
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 100%")) << Log();
  Client c(port_);
  c.Send("S\n");
  EXPECT_EQ(c.ReadUntil("\n"), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.\n")) << Log();
  const double stopped = SettledAngle();
  EXPECT_LT(stopped, 280);

  // Again, now with a left turn queued right behind the STOP.
  c.Send("M 16 0\n");
  EXPECT_EQ(c.ReadUntil("\n"), "RPRT 0\n");
  // The first move may log full speed more than once: wait for this run's
  // own start, then for its ramp.
  ASSERT_TRUE(WaitLog("🔄 PWM-Loop gestartet. Drehrichtung:  right", 30s, 2)) << Log();
  std::this_thread::sleep_for(2s);
  c.Send("S\n");
  std::this_thread::sleep_for(100ms);
  c.Send("M 8 -1\n\n");
  EXPECT_EQ(c.ReadEach(2), "RPRT 0\nRPRT 0\n");
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n", 10s, 2)) << Log();
  ASSERT_TRUE(WaitLog("🔄 PWM-Loop gestartet. Drehrichtung:  left", 10s)) << Log();
  std::this_thread::sleep_for(1s);
  const double turning = Angle();
  c.Send("S\n");
  EXPECT_EQ(c.ReadUntil("\n"), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n", 10s, 3)) << Log();
  EXPECT_LT(SettledAngle(), turning);
}

// Connections that must not run anything: a line over 1 KiB, an HTTP
// request (what a web page can make a browser send), more clients than
// served at once. A client that vanishes mid-command leaves the service as
// it was.
TEST_F(Rotctld, ConnectionsClosedWithoutHarm) {
  Start(180);
  const std::string angle = AskAngle();
  ASSERT_NEAR(AngleOf(angle), 180, 0.1) << angle;
  {
    Client c(port_);
    c.Send("p\n" + std::string(1100, 'p'));
    EXPECT_EQ(c.ReadUntil("0.00\n"), angle);
    EXPECT_TRUE(c.ClosedWithin(5s));
  }
  {
    Client c(port_);
    c.Send("POST / HTTP/1.1\r\nHost: localhost:4533\r\nContent-Type: text/plain\r\n\r\nP 100 0\n");
    EXPECT_TRUE(c.ClosedWithin(5s));
  }
  {
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < 32; ++i) {
      many.push_back(std::make_unique<Client>(port_));
      ASSERT_TRUE(many.back()->connected());
    }
    Client extra(port_);
    EXPECT_TRUE(extra.ClosedWithin(5s));
    // Every one of the others is served, each its own reply.
    for (auto& c : many) c->Send("p\n");
    for (auto& c : many) EXPECT_EQ(c->ReadUntil("0.00\n"), angle);
  }
  {
    Client gone(port_);
    gone.Send("P 200 0\n");
  }
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 200.0°\n")) << Log();
  ASSERT_TRUE(WaitLog("✅ Ziel erreicht bei ")) << Log();
  EXPECT_EQ(Log().find("Zielwinkel: 100"), std::string::npos) << Log();
  // Still serving.
  EXPECT_NEAR(Angle(), 200, 2);
}

// A reading that fails: p answers RPRT -6, and M moves nothing.
TEST_F(Rotctld, FailedReadings) {
  Start(180, {{"KESTRAVA_SIM_I2C", "fail-after:2"}});
  Client c(port_);
  c.Send("p\nM 8 0\n+p\n");
  EXPECT_EQ(c.ReadEach(3, "RPRT -6\n"), "RPRT -6\nRPRT -6\nget_pos:\nRPRT -6\n");
  EXPECT_EQ(Log().find("Manuell"), std::string::npos) << Log();
}

TEST_F(Rotctld, ParkOptionAndListenFailure) {
  Start(180, {}, {"-park", "-45.5"});
  Client c(port_);
  c.Send("K\n");
  EXPECT_EQ(c.ReadUntil("\n"), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: -45.5°\n")) << Log();

  // A second service cannot listen on the same port: fatal, status 1.
  ScratchDir other;
  PrepareServiceDir(other);
  ProcessOptions o;
  o.args = {"-addr", fmt::format("127.0.0.1:{}", FreePort()), "-rotctld",
            fmt::format("127.0.0.1:{}", port_)};
  o.cwd = other.path();
  auto p = Process::Start(SimBinary(), o);
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Stderr().find(fmt::format(
                "Fehler beim Starten des Servers: listen tcp 127.0.0.1:{}: bind: ", port_)),
            std::string::npos)
      << p->Stderr();
}

}  // namespace
}  // namespace kestrava::testing
