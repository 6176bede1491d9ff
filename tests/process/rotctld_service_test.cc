// The network rotator protocol through the real service on the simulated
// rig where it must keep the rotator safe: STOP, connections that must run
// nothing, failed readings, and the start options.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "rotctld_service.h"

namespace kestrava::testing {
namespace {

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
  ASSERT_TRUE(
      WaitAfter("⚡️ Vollgas erreicht: ", "🔄 PWM-Loop gestartet. Drehrichtung:  right", 2))
      << Log();
  // As CQRLog sends them: the left turn right behind the STOP, without
  // waiting for its reply; the connection's lines are taken in order.
  c.Send("S\n");
  c.Send("M 8 -1\n\n");
  EXPECT_EQ(c.ReadEach(2), "RPRT 0\nRPRT 0\n") << Log();
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n", 10s, 2)) << Log();
  ASSERT_TRUE(WaitLog("🔄 PWM-Loop gestartet. Drehrichtung:  left", 10s)) << Log();
  // Well on its way left: the soft stop below turns it further that way.
  ASSERT_TRUE(WaitAfter("⚡️ Vollgas erreicht: ", "🔄 PWM-Loop gestartet. Drehrichtung:  left"))
      << Log();
  const double turning = Angle();
  c.Send("S\n");
  EXPECT_EQ(c.ReadUntil("\n"), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n", 10s, 3)) << Log();
  EXPECT_LT(SettledAngle(), turning);
}

// Connections that must not run anything: a line over 1 KiB, an HTTP
// request (what a web page can make a browser send), more clients than
// served at once while all are in use. A client that vanishes mid-command
// leaves the service as it was.
TEST_F(Rotctld, ConnectionsClosedWithoutHarm) {
  // Every connection comes from 127.0.0.1: this one address may hold all.
  Start(180, {}, {"-rotctld-per-client", "32"});
  // Only connections the service closes itself come before the 32 below: one
  // the client closes counts until the service has read its end.
  std::string angle;
  {
    Client c(port_);
    c.Send("p\n" + std::string(1100, 'p'));
    angle = c.ReadUntil("0.00\n");
    ASSERT_NEAR(AngleOf(angle), 180, 0.1) << angle;
    EXPECT_TRUE(c.ClosedWithin(5s));
  }
  {
    Client c(port_);
    c.Send("POST / HTTP/1.1\r\nHost: localhost:4533\r\nContent-Type: text/plain\r\n\r\nP 100 0\n");
    EXPECT_TRUE(c.ClosedWithin(5s));
  }
  const int sockets = OpenSockets();
  {
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < 32; ++i) {
      many.push_back(std::make_unique<Client>(port_));
      ASSERT_TRUE(many.back()->connected());
    }
    // Each one in use: none gives way to a newcomer.
    for (auto& c : many) c->Send("p\n");
    for (auto& c : many) EXPECT_EQ(c->ReadUntil("0.00\n"), angle);
    Client extra(port_);
    EXPECT_TRUE(extra.ClosedWithin(5s));
    // Every one of the others is still served, each its own reply.
    for (auto& c : many) c->Send("p\n");
    for (auto& c : many) EXPECT_EQ(c->ReadUntil("0.00\n"), angle);
  }
  // The 32 have gone once the service has closed them: until it has read
  // their ends, they may still hold every place.
  ASSERT_TRUE(WaitOpenSockets(sockets)) << OpenSockets() << " > " << sockets;
  {
    Client gone(port_);
    gone.Send("P 200 0\n");
  }
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 200.0°\n")) << Log();
  ASSERT_TRUE(WaitLog("✅ Ziel erreicht bei ")) << Log();
  EXPECT_EQ(Log().find("Zielwinkel: 100"), std::string::npos) << Log();
  EXPECT_NEAR(ReachAngle(200), 200, 2.5);
  // Still serving.
  EXPECT_TRUE(std::isfinite(Angle()));
}

// A reading that fails: p answers RPRT -6, and M moves nothing.
TEST_F(Rotctld, FailedReadings) {
  // The start-up banner takes the one working conversion; the service's first
  // reading already fails, so no fresh reading can answer "p".
  Start(180, {{"KESTRAVA_SIM_I2C", "fail-after:1"}});
  Client c(port_);
  c.Send("p\nM 8 0\n+p\n");
  EXPECT_EQ(c.ReadEach(3, "RPRT -6\n"), "RPRT -6\nRPRT -6\nget_pos:\nRPRT -6\n");
  EXPECT_EQ(Log().find("Manuell"), std::string::npos) << Log();
}

// Without a valid calibration the positions, park and the manual motion are
// refused, and STOP still answers.
TEST_F(Rotctld, NoMotionWithoutAValidCalibration) {
  Start(20, {}, {}, "");
  Client c(port_);
  c.Send("P 10 0\nK\nM 8 0\nS\n");
  EXPECT_EQ(c.ReadEach(4), "RPRT -1\nRPRT -1\nRPRT -1\nRPRT 0\n");
  EXPECT_EQ(Log().find("PWM-Loop"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Zielwinkel"), std::string::npos) << Log();
}

// A tracker keeps sending a position behind an obstacle: one stall, then
// every further position that way is refused until STOP.
TEST_F(Rotctld, StallHoldsAgainstRepeatedPositions) {
  Start(185, {{"KESTRAVA_SIM_BLOCK", "190"}, {"KESTRAVA_SIM_SPEED", "6"}});
  Client c(port_);
  c.Send("P 250 0\n");
  EXPECT_EQ(c.ReadUntil("\n"), "RPRT 0\n");
  ASSERT_TRUE(WaitLog("❌ Rotor blockiert – Motor gestoppt\n", 20s)) << Log();
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.\n")) << Log();
  c.Send("P 250 0\nP 250 0\ns\n");
  EXPECT_EQ(c.ReadEach(3), "RPRT -1\nRPRT -1\n\n");
  // The other way is free, and STOP clears the guard.
  c.Send("P 150 0\nS\nP 250 0\nS\n");
  EXPECT_EQ(c.ReadEach(4), "RPRT 0\nRPRT 0\nRPRT 0\nRPRT 0\n");
  EXPECT_EQ(CountInLog("❌ Rotor blockiert"), 1) << Log();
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

// A track belongs to its connection: a position from another connection
// ends it with one line naming both, and the mast turns to that one at
// once. Each line gets one reply, arguments too many or not.
TEST_F(Rotctld, ATrackBelongsToItsConnection) {
  Start(150);
  Client tracker(port_);
  for (int i = 0; i < 4; ++i) {
    tracker.Send(fmt::format("P {:.2f} 10.00 30\n", 150 + 0.3 * i));
    ASSERT_EQ(tracker.ReadUntil("\n"), "RPRT 0\n");
  }
  Client logger(port_);
  logger.Send("P 100 0\np\n");
  EXPECT_EQ(logger.ReadUntil("\n"), "RPRT 0\n");
  EXPECT_FALSE(logger.ReadEach(2).empty());
  ASSERT_TRUE(WaitLog("beendet: Position von 127.0.0.1:")) << Log();
  EXPECT_EQ(CountInLog("🛰️ Überflug (127.0.0.1:"), 1) << Log();
  EXPECT_NEAR(ReachAngle(100), 100, 2.5);
}

}  // namespace
}  // namespace kestrava::testing
