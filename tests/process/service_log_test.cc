// The service's log under requests meant to forge or flood it, through the
// real service on the simulated rig.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/process.h"

namespace kestrava::testing {
namespace {

std::string PercentEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

class ServiceLog : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareServiceDir(dir_);
    service_ = StartService(dir_);
    ASSERT_NE(service_.port, 0) << (service_.proc ? service_.proc->Stderr() : "");
  }
  ScratchDir dir_;
  Service service_;
};

// Each request gives exactly one line (the second locator is no locator, so
// nothing else is logged), whatever the first holds: line
// breaks, NUL, bytes that are not UTF-8 and escape sequences are escaped, a
// long text is cut.
TEST_F(ServiceLog, LocatorTextsCannotForgeOrFloodLines) {
  const struct {
    std::string from, shown;
  } cases[] = {
      {"JJ00AA\n2026/12/15 06:00:00 ✅ Motor gestoppt.",
       "JJ00AA\\n2026/12/15 06:00:00 ✅ Motor gestoppt."},
      {"JJ00AA\r\n", "JJ00AA\\r\\n"},
      {std::string("JJ\0AA", 5), "JJ\\x00AA"},
      {"JJ\xff\xfe", "JJ\\xff\\xfe"},
      {"\x1b[31mrot", "\\x1b[31mrot"},
      {std::string(8192, 'A'), std::string(256, 'A') + "… (8192 Bytes)"},
  };
  for (const auto& c : cases) {
    const std::size_t before = Lines(service_.proc->Stderr()).size();
    HttpReply r = Curl(service_.port, "/locator?from=" + PercentEncoded(c.from) + "&to=X");
    EXPECT_EQ(r.status, 400);
    const std::vector<std::string> lines = Lines(service_.proc->Stderr());
    ASSERT_EQ(lines.size(), before + 1) << c.shown;
    const std::string& line = lines.back();
    const std::string want = "📡 Berechne Richtung von " + c.shown + " nach X ...";
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), want.size())), want);
  }
}

// A plain-text client on the TLS port: its handshake fails at the first byte.
void FailHandshake(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    (void)!::write(fd, request, sizeof request - 1);
    // Until the service closes: it has seen the bytes and given up.
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
}

TEST_F(ServiceLog, FailedHandshakesCannotFloodTheLog) {
  constexpr int kClients = 8, kEach = 125;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([port = service_.port] {
      for (int n = 0; n < kEach; ++n) FailHandshake(port);
    });
  }
  for (auto& t : clients) t.join();
  // The count of the last second comes once it is over.
  const std::regex summary(R"(http: TLS handshake error: (\d+) more suppressed$)");
  std::vector<std::string> lines;
  long shown = 0, suppressed = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (shown + suppressed < kClients * kEach && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    lines.clear();
    shown = suppressed = 0;
    for (const std::string& line : Lines(service_.proc->Stderr())) {
      if (line.find("TLS handshake error") == std::string::npos) continue;
      lines.push_back(line);
      std::smatch m;
      if (std::regex_search(line, m, summary)) {
        suppressed += std::stol(m[1]);
      } else {
        ++shown;
      }
    }
  }
  EXPECT_EQ(shown + suppressed, kClients * kEach);
  EXPECT_GE(shown, 1);
  // One line a second at most, and the counts: a handful for the few seconds
  // the flood takes.
  EXPECT_LE(lines.size(), 12u) << ::testing::PrintToString(lines);
  // The service still serves.
  EXPECT_EQ(Curl(service_.port, "/version").status, 200);
}

}  // namespace
}  // namespace kestrava::testing
