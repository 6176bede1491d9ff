// The UDP front ends in the real service on the simulated rig, with a
// station program's datagrams sent from Python sockets: PstRotator's and
// N1MM's messages turn and stop the mast and are answered; malformed,
// oversized and refused datagrams run nothing; a flood leaves STOP working.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/process.h"

namespace kestrava::testing {
namespace {

constexpr char kFullSpeed[] = "⚡️ Vollgas erreicht: 100%";

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

int FreeUdpPort() {
  // Two free TCP ports in a row are as good a guess as any for UDP's.
  return FreePort();
}

class Udp : public ::testing::Test {
 protected:
  // PstRotator's messages on pst_port_ (answers on pst_port_ + 1), N1MM's on
  // n1mm_port_ (headings to heading_port_).
  void Start(double angle, std::vector<std::string> extra = {}) {
    PrepareServiceDir(dir_);
    std::map<std::string, std::string> env = {{"KESTRAVA_SIM_ANGLE", fmt::format("{}", angle)},
                                              {"KESTRAVA_SIM_SPEED", "24"}};
    for (int attempt = 0; attempt < 3; ++attempt) {
      pst_port_ = FreeUdpPort();
      n1mm_port_ = FreeUdpPort();
      heading_port_ = FreeUdpPort();
      std::vector<std::string> args = {
          "-pst-udp",           fmt::format("127.0.0.1:{}", pst_port_),
          "-n1mm-udp",          fmt::format("127.0.0.1:{}", n1mm_port_),
          "-n1mm-heading-port", std::to_string(heading_port_)};
      args.insert(args.end(), extra.begin(), extra.end());
      service_ = StartService(dir_, env, args);
      if (service_.port != 0 && service_.proc->Running()) break;
    }
    ASSERT_TRUE(service_.proc->WaitForStderr("📡 UDP-Nachrichten nur aus: ")) << Log();
  }
  std::string Log() { return service_.proc->Stderr(); }
  bool WaitLog(std::string_view text, int count = 1, std::chrono::milliseconds t = 60s) {
    return service_.proc->WaitForStderr(text, t, count);
  }
  int Count(std::string_view text) {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Runs the Python peer listening on `listen_port`; one output line per recv.
  std::vector<std::string> Peer(int listen_port, std::vector<std::string> actions) {
    ProcessOptions o;
    o.args = {(SourceDir() / "tests" / "process" / "udp_peer.py").string(),
              std::to_string(listen_port)};
    o.args.insert(o.args.end(), actions.begin(), actions.end());
    auto p = Process::Start("/usr/bin/python3", o);
    EXPECT_EQ(p->Wait(120s), 0) << p->Stderr();
    std::vector<std::string> lines;
    std::string out = p->Stdout();
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n')) {
      const std::string hex = out.substr(0, at);
      out.erase(0, at + 1);
      std::string bytes;
      for (size_t i = 0; i + 1 < hex.size() && hex != "timeout"; i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      lines.push_back(hex == "timeout" ? "timeout" : bytes);
    }
    return lines;
  }
  std::string Pst(std::string_view datagram) {
    return fmt::format("send:{}:{}", pst_port_, Hex(datagram));
  }
  std::string N1mm(std::string_view datagram) {
    return fmt::format("send:{}:{}", n1mm_port_, Hex(datagram));
  }
  double AzAnswer() {
    const std::vector<std::string> got = Peer(pst_port_ + 1, {Pst("<PST>AZ?</PST>"), "recv"});
    double az = NAN;
    if (got.size() == 1) std::sscanf(got[0].c_str(), "AZ:%lf", &az);
    return az;
  }

  ScratchDir dir_;
  Service service_;
  int pst_port_ = 0, n1mm_port_ = 0, heading_port_ = 0;
};

// PstRotator's messages: AZ? answered on port + 1, a position turns the
// mast there, STOP stops a move, park goes to the park angle.
TEST_F(Udp, PstRotatorTurnsStopsAndAnswers) {
  Start(100, {"-park", "40"});
  EXPECT_EQ(Peer(pst_port_ + 1, {Pst("<PST>AZ?</PST>"), "recv"}),
            std::vector<std::string>{"AZ:100.0\r"});

  Peer(pst_port_ + 1, {Pst("<PST><AZIMUTH>123.000000.2</AZIMUTH></PST>")});
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 123.0°")) << Log();
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.")) << Log();
  EXPECT_NEAR(LatestArrival(Log()), 123, 2.5) << Log();
  EXPECT_NEAR(AzAnswer(), PageAngle(service_.port), 0.1);

  // 350 lies nearer the mast at 123 as -10, left of north.
  const int full = Count(kFullSpeed);
  Peer(pst_port_ + 1, {Pst("<PST><AZIMUTH>350</AZIMUTH></PST>")});
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: -10.0°")) << Log();
  ASSERT_TRUE(WaitLog(kFullSpeed, full + 1)) << Log();
  Peer(pst_port_ + 1, {Pst("<PST><STOP>1</STOP></PST>")});
  ASSERT_TRUE(WaitLog("🛑 STOP gedrückt → Motor sanft abbremsen")) << Log();
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.", 2)) << Log();
  const double stopped = AzAnswer();
  EXPECT_GT(stopped, 0);  // AZ: shows a bearing
  EXPECT_LT(stopped, 120);

  Peer(pst_port_ + 1, {Pst("<PST><PARK>1</PARK></PST>")});
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 40.0°")) << Log();
}

// N1MM's messages: goazi + offset turns the mast, the heading comes back
// as "NAME @ tenths", stop stops.
TEST_F(Udp, N1mmTurnsStopsAndReportsTheHeading) {
  Start(100);
  const std::vector<std::string> got = Peer(
      heading_port_, {N1mm("<N1MMRotor><rotor>Tri</rotor><goazi>130.0</goazi><offset>5.0</offset>"
                           "<bidirectional>0</bidirectional><freqband>14</freqband></N1MMRotor>"),
                      "recv"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("Tri @ ")) << got[0];
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 135.0°")) << Log();
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.")) << Log();
  EXPECT_NEAR(LatestArrival(Log()), 135, 2.5) << Log();
  // Reports keep coming while a logger is about; one shows where it stands.
  const int stands = std::lround(PageAngle(service_.port) * 10);
  bool shown = false;
  for (int i = 0; i < 30 && !shown; ++i) {
    const std::vector<std::string> next = Peer(heading_port_, {"recv"});
    int tenths = 0;
    ASSERT_EQ(next.size(), 1u);
    shown = std::sscanf(next[0].c_str(), "Tri @ %d", &tenths) == 1 && std::abs(tenths - stands) <= 1;
  }
  EXPECT_TRUE(shown) << stands;

  const int full = Count(kFullSpeed);
  Peer(heading_port_, {N1mm("<N1MMRotor><rotor>Tri</rotor><goazi>300</goazi></N1MMRotor>")});
  ASSERT_TRUE(WaitLog(kFullSpeed, full + 1)) << Log();
  Peer(heading_port_,
       {N1mm("<N1MMRotor><stop><rotor>Tri</rotor><freqband>14.0</freqband></stop></N1MMRotor>")});
  ASSERT_TRUE(WaitLog("🛑 STOP gedrückt → Motor sanft abbremsen")) << Log();
  ASSERT_TRUE(WaitLog("🏁 Bewegung abgeschlossen.", 2)) << Log();
}

// Malformed and oversized datagrams run nothing, and what comes after them
// is served; a flood of positions leaves STOP and AZ? working.
TEST_F(Udp, MalformedOversizedAndFlood) {
  Start(100);
  const std::string stop = "<PST><STOP>1</STOP></PST>";
  const std::vector<std::string> junk = {
      Pst(""),
      Pst(std::string("\0\1\2\xff", 4)),
      Pst("<PST><AZIMUTH>200"),
      Pst("<PST><AZIMUTH>abc</AZIMUTH></PST>"),
      Pst("<PST><AZIMUTH>999</AZIMUTH></PST>"),
      Pst(stop + std::string(1500, ' ')),  // oversized: dropped unread
      N1mm("<N1MMRotor><goazi>x</goazi></N1MMRotor>"),
      N1mm("<N1MMRotor><stop>" + std::string(2000, 'x') + "</stop></N1MMRotor>"),
  };
  std::vector<std::string> actions = junk;
  actions.push_back(Pst("<PST>AZ?</PST>"));
  actions.push_back("recv");
  EXPECT_EQ(Peer(pst_port_ + 1, actions), std::vector<std::string>{"AZ:100.0\r"});
  EXPECT_EQ(Count("🛑 STOP gedrückt"), 0) << Log();
  EXPECT_EQ(Count("🎯 Neuer Zielwinkel"), 0) << Log();

  // A flood of one position: the mast turns towards it, its line is
  // folded, and STOP still stops it.
  Peer(pst_port_ + 1,
       {fmt::format("flood:{}:3000:{}", pst_port_, Hex("<PST><AZIMUTH>250</AZIMUTH></PST>"))});
  ASSERT_TRUE(WaitLog("🎯 Neuer Zielwinkel: 250.0°")) << Log();
  ASSERT_TRUE(WaitLog(kFullSpeed)) << Log();
  Peer(pst_port_ + 1, {Pst(stop)});
  ASSERT_TRUE(WaitLog("🛑 STOP gedrückt → Motor sanft abbremsen")) << Log();
  ASSERT_TRUE(WaitLog("✅ Motor gestoppt.")) << Log();
  const double az = AzAnswer();
  EXPECT_LT(az, 245);
  EXPECT_GT(az, 100);
  EXPECT_LT(Count("🎯 Neuer Zielwinkel: 250.0°"), 100) << Log();
}

// Datagrams from outside -udp-allow run nothing and get no answer; the
// refusal is logged.
TEST_F(Udp, SendersOutsideTheAllowedNetworksAreRefused) {
  Start(100, {"-udp-allow", "10.9.8.0/24"});
  ASSERT_TRUE(WaitLog("📡 UDP-Nachrichten nur aus: 10.9.8.0/24\n")) << Log();
  // The refusal is logged first; an answer would have come at once.
  EXPECT_EQ(Peer(pst_port_ + 1,
                 {Pst("<PST><AZIMUTH>200</AZIMUTH></PST>"), Pst("<PST>AZ?</PST>"), "recv:3"}),
            std::vector<std::string>{"timeout"});
  ASSERT_TRUE(WaitLog("⚠️ PstRotator-Nachricht von 127.0.0.1 abgelehnt (nicht in -udp-allow)"))
      << Log();
  EXPECT_EQ(Count("🎯 Neuer Zielwinkel"), 0) << Log();
}

}  // namespace
}  // namespace kestrava::testing
