// The network rotator protocol through the real service on the simulated
// rig, spoken the way its clients speak it: Hamlib's own rotctl client, and
// raw sockets that talk the way the ham-radio programs do (Gpredict, the
// SatNOGS client, CQRLog, radiosonde_auto_rx).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "rotctld_service.h"

namespace kestrava::testing {
namespace {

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
  ASSERT_TRUE(WaitUntil([&] { return Angle() > parked + 3; }, 60s, 100ms)) << Log();
  r = RunRotctl({"S"});
  ASSERT_TRUE(WaitLog("🛑 STOP gedrückt", 10s, 2)) << Log();
  const double right = SettledAngle();
  EXPECT_GT(right, parked + 3);
  r = RunRotctl({"M", "8", "50"});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitLog("↩️ Manuell nach links\n")) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Angle() < right - 3; }, 60s, 100ms)) << Log();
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
// stands for the decimal point. On disengage "S" then "q". The repeats keep
// the azimuth: positions that change within half a second show no rate, but
// on a slow machine these cycles take longer and would show one.
TEST_F(Rotctld, GpredictTracksOnOneConnection) {
  Start(200);
  Client c(port_);
  for (const char* pos : {"P 210.00 12.00\n", "P 210,00 12,30\n", "P 210.00 13.00\n"}) {
    c.Send(pos);
    EXPECT_EQ(c.RecvOnce(), "RPRT 0\n");
    std::this_thread::sleep_for(100ms);
    c.Send("p\n");
    const std::string reply = c.RecvOnce();
    EXPECT_TRUE(std::regex_match(reply, std::regex(R"(-?\d+\.\d\d\n0\.00\n)"))) << reply;
  }
  ASSERT_TRUE(WaitLog("✅ Ziel erreicht bei ")) << Log();
  EXPECT_EQ(CountInLog("🎯 Neuer Zielwinkel"), 1) << Log();
  EXPECT_NEAR(ReachAngle(210, 2), 210, 2);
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
  // 5°, not 1°: the mast comes to stand within 2° of 359, and a second
  // position within 3° of it leaves the mast standing.
  c.Send("P 5 0\n");
  EXPECT_EQ(c.Read(7), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 365.0°\n")) << Log();
  ASSERT_TRUE(WaitLog("✅ Ziel erreicht bei ", 30s, 2)) << Log();
  EXPECT_NEAR(ReachAngle(365, 2), 365, 2);
  const double angle = SettledAngle();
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
  EXPECT_NEAR(ReachAngle(150, 2), 150, 2);
}

// What clients send that the reference answers and this once did not: a
// command ended by a carriage return alone (rotctl's raw w), bytes before a
// command, a NUL byte alone; an elevation outside 0…90 is refused as the
// reference refuses it, and the caps are Hamlib's network rotator's.
TEST_F(Rotctld, LineEndsStrayBytesAndRanges) {
  Start(200);
  Client c(port_);
  c.Send("hello\r");
  EXPECT_EQ(c.RecvOnce(), "RPRT -11\n");
  c.Send(std::string("\0p\n", 3));
  EXPECT_NEAR(AngleOf(c.ReadEach(2)), 200, 0.1);
  c.Send("\xff\xfe p\r");
  EXPECT_NEAR(AngleOf(c.ReadEach(2)), 200, 0.1);
  // A NUL byte alone is no command (the one without a letter was
  // \dump_state): nothing comes before the replies to the two after it.
  c.Send(std::string("\0\n", 2) + "P 10 -5\r\nP 10 100\n");
  EXPECT_EQ(c.Read(16), "RPRT -1\nRPRT -1\n");
  c.Send("\\dump_caps\n");
  const std::string caps = c.ReadUntil("RPRT 0\n");
  EXPECT_TRUE(caps.starts_with("Caps dump for model:\t2\n")) << caps;
  EXPECT_NE(caps.find("\nRot type:\t\tAzimuth\n"), std::string::npos) << caps;
  EXPECT_EQ(c.RecvOnce(300ms), "");
  EXPECT_EQ(Log().find("Zielwinkel"), std::string::npos) << Log();
}

// 32 silent connections from one address lock nobody out, not even a
// client from that same address: rotctl gets its answer every time, and the
// silent ones beyond the address's share have been closed.
TEST_F(Rotctld, SilentConnectionsLockNobodyOut) {
  if (!HaveRotctl()) GTEST_SKIP() << "rotctl (libhamlib-utils) is not installed";
  Start(180);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 32; ++i) silent.push_back(std::make_unique<Client>(port_));
  for (int i = 0; i < 3; ++i) {
    const Rotctl r = RunRotctl({"p"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("180."), std::string::npos) << r.out;
  }
  int open = 0;
  for (auto& c : silent) open += !c->ClosedWithin(50ms);
  EXPECT_LE(open, 4);
}

// A tracking program on one host: a tracker at 1 Hz (position, then the
// position read back) and three pollers every 0.3 s, through Hamlib's Python
// bindings, each on a connection of its own. A fifth connection from that
// host (rotctl, one-shot) finds every connection in use: it is refused and
// the refusal logged with the address, and the tracker and the pollers never
// see an error. Once they have gone, rotctl is served.
TEST_F(Rotctld, ATrackerAndItsPollersKeepTheirConnectionsAgainstANewcomer) {
  if (!HaveRotctl()) GTEST_SKIP() << "rotctl (libhamlib-utils) is not installed";
  if (!HavePythonHamlib()) GTEST_SKIP() << "python3-hamlib is not installed";
  Start(150);
  const int sockets = OpenSockets();
  const char* script = R"(
import os, sys, time, Hamlib
Hamlib.rig_set_debug(Hamlib.RIG_DEBUG_NONE)
def connect():
    rot = Hamlib.Rot(Hamlib.ROT_MODEL_NETROTCTL)
    rot.set_conf("rot_pathname", sys.argv[1])
    rot.open()
    return rot
tracker = connect()
pollers = [connect() for _ in range(3)]
calls = {"tracker": 0, "pollers": 0}
failed = {"tracker": 0, "pollers": 0}
def count(who, rot):
    calls[who] += 1
    failed[who] += rot.error_status != 0
az = 150.0
next_track = next_poll = time.monotonic()
ready = False
while not os.path.exists(sys.argv[2]):
    now = time.monotonic()
    if now >= next_track:
        tracker.set_position(az, 10.0)
        count("tracker", tracker)
        tracker.get_position()
        count("tracker", tracker)
        az += 0.5
        next_track += 1.0
    if now >= next_poll:
        for p in pollers:
            p.get_position()
            count("pollers", p)
        next_poll += 0.3
        if not ready:
            print("ready", flush=True)
            ready = True
    time.sleep(0.02)
for rot in [tracker] + pollers:
    rot.close()
print("failed", failed["tracker"], failed["pollers"], "of", calls["tracker"] > 0, calls["pollers"] > 0)
)";
  const std::filesystem::path stop = dir_.path() / "stop";
  ProcessOptions o;
  o.args = {"-c", script, fmt::format("127.0.0.1:{}", port_), stop.string()};
  auto tracking = Process::Start("/usr/bin/python3", o);
  ASSERT_TRUE(tracking->WaitForStdout("ready\n", 60s)) << tracking->Stderr();

  const Rotctl refused = RunRotctl({"p"});
  EXPECT_NE(refused.status, 0) << refused.out;
  ASSERT_TRUE(
      WaitLog("🚫 rotctld: Verbindung von 127.0.0.1 abgewiesen – alle 4 Verbindungen "
              "dieser Adresse sind in Gebrauch\n"))
      << Log();

  std::ofstream(stop) << "";
  EXPECT_EQ(tracking->Wait(30s).value_or(-1), 0) << tracking->Stderr();
  EXPECT_EQ(tracking->Stdout(), "ready\nfailed 0 0 of True True\n") << tracking->Stderr();
  EXPECT_EQ(Log().find("geschlossen, um Platz"), std::string::npos) << Log();

  ASSERT_TRUE(WaitOpenSockets(sockets));
  const Rotctl served = RunRotctl({"p"});
  EXPECT_EQ(served.status, 0) << served.out;
}

// Hamlib's Python bindings, as the SatNOGS client uses them: a position, one
// with an elevation the range refuses, the position read back, a slow manual
// nudge (speed 30) and STOP.
TEST_F(Rotctld, PythonBindings) {
  if (!std::filesystem::exists("/usr/lib/python3/dist-packages/Hamlib.py"))
    GTEST_SKIP() << "python3-hamlib is not installed";
  Start(100);
  const char* script = R"(
import sys, time, Hamlib
Hamlib.rig_set_debug(Hamlib.RIG_DEBUG_NONE)
rot = Hamlib.Rot(Hamlib.ROT_MODEL_NETROTCTL)
rot.set_conf("rot_pathname", sys.argv[1])
rot.open()
print("open", rot.error_status)
rot.set_position(120.0, 30.0)
print("set", rot.error_status)
rot.set_position(130.0, 95.0)
print("too high", rot.error_status)
az, el = rot.get_position()
print("pos", rot.error_status, round(az) > 90)
rot.move(getattr(Hamlib, "ROT_MOVE_CW", 16), 30)
print("move", rot.error_status)
time.sleep(1.5)
rot.stop()
print("stop", rot.error_status)
rot.close()
)";
  ProcessOptions o;
  o.args = {"-c", script, fmt::format("127.0.0.1:{}", port_)};
  auto p = Process::Start("/usr/bin/python3", o);
  EXPECT_EQ(p->Wait(30s).value_or(-1), 0) << p->Stderr();
  EXPECT_EQ(p->Stdout(), "open 0\nset 0\ntoo high -1\npos 0 True\nmove 0\nstop 0\n") << p->Stderr();
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 120.0°\n")) << Log();
  ASSERT_TRUE(WaitLog("↪️ Manuell nach rechts\n")) << Log();
  ASSERT_TRUE(WaitLog("⚡️ Vollgas erreicht: 30%\n")) << Log();
  ASSERT_TRUE(WaitLog("🛑 STOP gedrückt → Motor sanft abbremsen\n")) << Log();
  EXPECT_EQ(Log().find("Zielwinkel: 130"), std::string::npos) << Log();
}

}  // namespace
}  // namespace kestrava::testing
