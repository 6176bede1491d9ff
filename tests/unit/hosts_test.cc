/*
 * Gives the parsers hosts and services file text as string literals, so what they must return does
 * not depend on the machine. Each table row pairs a name with the expected result, where an empty
 * one means not found. Only the last test looks a name up without such text, and so accepts either
 * loopback address first.
 */
#include "platform/hosts.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

using Addresses = std::vector<std::string>;

TEST(HostsFile, NamesAndAliasesInFileOrder) {
  // shack stands once before a carriage return and once on an unterminated last line; finding both
  // addresses, in this order, shows that neither ending spoils the name.
  const std::string hosts =
      "# The board's own names\n"
      "127.0.0.1\tlocalhost\n"
      "::1     localhost ip6-localhost ip6-loopback\n"
      "127.0.1.1 rotator.example.org Rotator   # the short name as an alias\n"
      "\n"
      "   # an indented comment 10.0.0.9 hidden\n"
      "192.168.1.20 shack\r\n"
      "lonely-address-without-names\n"
      "10.0.0.7 shack";  // no line end at the close
  const struct {
    const char* name;
    Addresses want;
  } cases[] = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"ip6-loopback", {"::1"}},
      {"rotator", {"127.0.1.1"}},  // host names ignore case
      {"ROTATOR.example.org", {"127.0.1.1"}},
      {"shack", {"192.168.1.20", "10.0.0.7"}},
      {"hidden", {}},
      {"lonely-address-without-names", {}},  // the first word is the address
      {"127.0.0.1", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostsFileAddresses(hosts, c.name), c.want) << c.name;
  }
}

TEST(ServicesFile, TcpPortsByNameOrAlias) {
  // 70000 is above 65535, the most a 16-bit port holds, and must not wrap to 4464; 12ab must not
  // be read as 12.
  const std::string services =
      "# Network services\n"
      "domain\t\t53/udp\n"
      "http\t\t80/tcp\t\twww\t\t# WorldWideWeb HTTP\n"
      "https\t\t443/tcp\n"
      "https\t\t443/udp\n"
      "rotor\t\t4533/udp\n"
      "broken\t\t70000/tcp\n"
      "odd\t\t12ab/tcp\n";
  const struct {
    const char* name;
    std::optional<unsigned short> want;
  } cases[] = {
      {"https", 443}, {"http", 80},  {"www", 80},
      {"domain", {}}, {"rotor", {}}, {"HTTPS", {}},  // names keep their case
      {"broken", {}}, {"odd", {}},   {"443", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServicesFilePort(services, c.name), c.want) << c.name;
  }
}

TEST(HostsFile, LookupFindsLocalhost) {
  const Addresses got = LookupHost("localhost");
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.front() == "127.0.0.1" || got.front() == "::1") << got.front();
}

}  // namespace
}  // namespace kestrava
