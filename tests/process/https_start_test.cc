// Starting the HTTPS service: listen, certificate and key failures are
// returned, the port first.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "https_service.h"

namespace kestrava::web {
namespace {

// Each case spoils one argument and leaves the others usable, so the error text shows which step
// failed. ServeTLS serves on the calling thread, so a case that started after all would hang here.
TEST(ServeTLSTest, StartFailuresAreReturned) {
  ScratchDir dir;
  testing::PrepareServiceDir(dir, "");
  // The PEM markers are there but the body is not a certificate: the file opens, and the failure
  // comes from parsing it.
  dir.Write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnope\n-----END CERTIFICATE-----\n");
  Router router;
  const std::string crt = (dir / "server.crt").string();
  const std::string key = (dir / "server.key").string();
  const std::string garbage = (dir / "garbage.pem").string();
  // The first five cases share this port. Listening comes before loading the files, so each failed
  // start has to give the port back, or the next case would report it as in use.
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string addr, crt, key, want;
  };
  const Case cases[] = {
      {addr, (dir / "missing.crt").string(), key,
       "open " + (dir / "missing.crt").string() + ": No such file or directory"},
      {addr, crt, (dir / "missing.key").string(),
       "open " + (dir / "missing.key").string() + ": No such file or directory"},
      {addr, garbage, key, "tls: failed to load certificate chain from " + garbage},
      {addr, crt, garbage, "tls: failed to load private key from " + garbage},
      {addr, crt, crt, "tls: failed to load private key from " + crt},
      {"localhost", crt, key, "listen tcp localhost: missing port in address"},
      {"256.1.1.1:443", crt, key, "listen tcp 256.1.1.1:443: lookup 256.1.1.1: no such host"},
      {"127.0.0.1:no-such-service", crt, key, "listen tcp 127.0.0.1:no-such-service: unknown port"},
      {":99999", crt, key, "listen tcp :99999: unknown port"},
  };
  for (const auto& c : cases) {
    Error e = ServeTLS(c.addr, c.crt, c.key, router);
    ASSERT_TRUE(e) << c.want;
    // rfind from position 0 is a prefix test, so further detail after the expected text is
    // allowed.
    EXPECT_EQ(e.Text().rfind(c.want, 0), 0u) << e.Text();
  }
}

TEST(ServeTLSTest, PortInUseIsReturnedEvenWithoutCertificate) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port; getsockname below reads back which one.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Router router;
  // Listening comes first, so the port is what gets reported.
  Error e = ServeTLS(addr, "/nonexistent/server.crt", "/nonexistent/server.key", router);
  ::close(fd);
  EXPECT_EQ(e.Text(), "listen tcp " + addr + ": bind: Address already in use");
}

}  // namespace
}  // namespace kestrava::web
