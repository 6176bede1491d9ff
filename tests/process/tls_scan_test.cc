// What the service offers a TLS client, as sslscan sees it. Native only: a
// full scan is hundreds of handshakes, too slow for the service under an
// emulator.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "support/process.h"

namespace kestrava::testing {
namespace {

TEST(TlsScan, OnlyTls12AndUpAndAeadSuitesWithForwardSecrecy) {
  ScratchDir dir;
  PrepareServiceDir(dir);
  Service svc = StartService(dir);
  ASSERT_NE(svc.port, 0);

  ProcessOptions o;
  o.args = {"--no-colour",        "--no-fallback",
            "--no-renegotiation", "--no-compression",
            "--no-heartbleed",    "--no-check-certificate",
            "--no-groups",        "127.0.0.1:" + std::to_string(svc.port)};
  auto scan = Process::Start("/usr/bin/sslscan", o);
  ASSERT_EQ(scan->Wait(120s), 0) << scan->Stderr();
  const std::string out = scan->Stdout();

  for (const char* old : {"SSLv2     disabled", "SSLv3     disabled", "TLSv1.0   disabled",
                          "TLSv1.1   disabled", "TLSv1.2   enabled", "TLSv1.3   enabled"}) {
    EXPECT_NE(out.find(old), std::string::npos) << old << "\n" << out;
  }
  // "Accepted  TLSv1.2  128 bits  ECDHE-RSA-AES128-GCM-SHA256 ..."
  const std::regex suite_line(R"(^(Preferred|Accepted)\s+(\S+)\s+\d+ bits\s+(\S+))");
  const std::regex aead_ecdhe(
      "ECDHE-(RSA|ECDSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)");
  int tls12 = 0, tls13 = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, suite_line)) continue;
    if (m[2] == "TLSv1.3") {
      ++tls13;
    } else {
      EXPECT_EQ(m[2], "TLSv1.2") << line;
      EXPECT_TRUE(std::regex_match(m[3].str(), aead_ecdhe)) << line;
      ++tls12;
    }
  }
  EXPECT_GT(tls12, 0) << out;
  EXPECT_GT(tls13, 0) << out;
}

// Key exchange only on X25519 and P-256, in TLS 1.3 and in TLS 1.2: a
// finite-field group (ffdhe2048 up to ffdhe8192) would let a client that
// computes nothing make the service spend a hundred times the CPU of a
// handshake on X25519.
TEST(TlsScan, KeyExchangeOnlyOnX25519AndP256) {
  ScratchDir dir;
  PrepareServiceDir(dir);
  Service svc = StartService(dir);
  ASSERT_NE(svc.port, 0);

  ProcessOptions o;
  o.args = {"--no-colour",          "--no-fallback",    "--no-renegotiation",
            "--no-compression",     "--no-heartbleed",  "--no-check-certificate",
            "--no-ciphersuites",    "127.0.0.1:" + std::to_string(svc.port)};
  auto scan = Process::Start("/usr/bin/sslscan", o);
  ASSERT_EQ(scan->Wait(120s), 0) << scan->Stderr();
  const std::string out = scan->Stdout();

  // "TLSv1.3  128 bits  x25519", "TLSv1.2  128 bits  secp256r1 (NIST P-256)"
  const std::regex group_line(R"(^(TLSv1\.[23])\s+\d+ bits\s+(\S+))");
  std::set<std::string> tls13, tls12;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, group_line)) continue;
    (m[1] == "TLSv1.3" ? tls13 : tls12).insert(m[2].str());
  }
  EXPECT_EQ(tls13, (std::set<std::string>{"secp256r1", "x25519"})) << out;
  EXPECT_FALSE(tls12.empty()) << out;
  for (const std::string& g : tls12) {
    EXPECT_TRUE(g == "secp256r1" || g == "x25519") << g << "\n" << out;
  }
  EXPECT_EQ(out.find("ffdhe"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrava::testing
