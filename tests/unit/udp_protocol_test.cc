// The UDP messages of PstRotator and N1MM from the datagram: what each asks
// of the rotator core, the bytes sent back, and who may send at all.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "udp/allow.h"
#include "udp/messages.h"

namespace kestrava::udp {
namespace {

using station::Request;

// An azimuth that is no number; both the PstRotator answer and the N1MM heading must then come
// back as nullopt.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns a request into text so that the tables below can compare plain strings. The number format
// adds no decimals to a whole azimuth, hence "goto 85" but "goto 123.5".
std::string Describe(const Request& r) {
  switch (r.op) {
    case Request::Op::kGoTo:
      return fmt::format("goto {}{}", r.azimuth, r.either_way ? " either way" : "");
    case Request::Op::kStop:
      return "stop";
    case Request::Op::kPark:
      return "park";
    // No table row expects "other", so an operation outside these three fails its row.
    default:
      return "other";
  }
}

// Joins what one datagram asks in the order ReadPst returns it, so STOP followed by AZIMUTH 5
// gives "stop, goto 5". An empty result means that no message was read.
std::string DescribePst(std::string_view datagram) {
  std::string out;
  for (const Message& m : ReadPst(datagram)) {
    if (!out.empty()) out += ", ";
    // The query flag decides first; the request of a query is not looked at.
    out += m.query ? "query" : Describe(m.request);
  }
  return out;
}

// A negative azimuth is wrapped (-10 becomes 350), while 400 stays as sent and 451 is refused. A
// number counts up to the first character that no longer fits: 123.000000.2 gives 123, and 1e999
// gives 1.
TEST(PstMessages, WhatEachDatagramAsks) {
  struct Case {
    // A std::string with its own length, because one row holds a NUL byte that would cut a C
    // string short after <PST>.
    std::string datagram;
    const char* asked;
  };
  const Case cases[] = {
      {"<PST><AZIMUTH>85</AZIMUTH></PST>", "goto 85"},
      {"<PST><AZIMUTH>123.000000.2</AZIMUTH></PST>", "goto 123"},  // Hamlib's sender
      {"<PST><AZIMUTH>123.5</AZIMUTH><ELEVATION>10.0</ELEVATION></PST>", "goto 123.5"},
      {"<PST><AZIMUTH>-10</AZIMUTH></PST>", "goto 350"},
      {"<PST><AZIMUTH>400</AZIMUTH></PST>", "goto 400"},
      {"<PST><STOP>1</STOP></PST>", "stop"},
      {"<PST><PARK>1</PARK></PST>", "park"},
      {"<PST>AZ?</PST>", "query"},
      {"<PST>AZ?</PST>\r\n", "query"},
      {"<pst><azimuth>90</azimuth></pst>", "goto 90"},
      {"<PST><STOP>1</STOP><AZIMUTH>5</AZIMUTH></PST>", "stop, goto 5"},
      // Nothing for this rotator, or not a message.
      {"<PST>EL?</PST>", ""},
      {"<PST><ELEVATION>45</ELEVATION></PST>", ""},
      {"<PST><AZIMUTH>451</AZIMUTH></PST>", ""},
      {"<PST><AZIMUTH>nan</AZIMUTH></PST>", ""},
      {"<PST><AZIMUTH></AZIMUTH></PST>", ""},
      {"<PST><AZIMUTH>1e999</AZIMUTH></PST>", "goto 1"},
      {"<PST><AZIMUTH>" + std::string(100, '9') + "</AZIMUTH></PST>", ""},
      {"<PST><AZIMUTH>85</PST>", ""},
      {"<PST><AZIMUTH>85</AZIMUTH>", ""},
      {"AZIMUTH 85", ""},
      {"", ""},
      {std::string("<PST>\0AZ?</PST>", 15), ""},
      {"<N1MMRotor><goazi>10</goazi></N1MMRotor>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribePst(c.datagram), c.asked) << c.datagram;
}

// One decimal place; -10 is sent as 350.0, but 420 is not folded to 60. NaN gives no answer at
// all.
TEST(PstMessages, AzimuthAnswer) {
  EXPECT_EQ(PstAzimuth(123.44), "AZ:123.4\r");
  EXPECT_EQ(PstAzimuth(0), "AZ:0.0\r");
  EXPECT_EQ(PstAzimuth(-10), "AZ:350.0\r");
  EXPECT_EQ(PstAzimuth(420), "AZ:420.0\r");
  EXPECT_EQ(PstAzimuth(kNaN), std::nullopt);
}

// The offset is added before wrapping: 350 + 20 = 370 becomes 10, and 10 - 20 becomes 350. For a
// stop, the rotor name may stand beside the stop element, inside it as an element, or as its bare
// text.
TEST(N1mmMessages, WhatEachDatagramAsks) {
  struct Case {
    std::string datagram;
    const char* asked;  // "" for nothing
    // Compared only when a command was read, so in the refused rows it has no effect.
    const char* rotor;
  };
  const Case cases[] = {
      {"<N1MMRotor><rotor>Tri</rotor><goazi>55.0</goazi><offset>0.0</offset>"
       "<bidirectional>0</bidirectional><freqband>14</freqband></N1MMRotor>",
       "goto 55", "Tri"},
      {"<N1MMRotor><rotor>Tri</rotor><goazi>350</goazi><offset>20</offset></N1MMRotor>", "goto 10",
       "Tri"},
      {"<N1MMRotor><goazi>10</goazi><offset>-20</offset></N1MMRotor>", "goto 350", ""},
      {"<N1MMRotor><rotor>Dipole</rotor><goazi>100</goazi><bidirectional>1</bidirectional>"
       "</N1MMRotor>",
       "goto 100 either way", "Dipole"},
      {"<?xml version=\"1.0\"?>\r\n<N1MMRotor><goazi>20.0</goazi></N1MMRotor>", "goto 20", ""},
      {"<N1MMRotor><stop><rotor>Tri</rotor><freqband>14.0</freqband></stop></N1MMRotor>", "stop",
       "Tri"},
      {"<N1MMRotor><stop>Tri</stop></N1MMRotor>", "stop", "Tri"},
      {"<N1MMRotor><rotor>Tri</rotor><stop>1</stop></N1MMRotor>", "stop", "Tri"},
      {"<N1MMRotor><rotor>Tri</rotor></N1MMRotor>", "", ""},
      {"<N1MMRotor><goazi>abc</goazi></N1MMRotor>", "", ""},
      {"<N1MMRotor><goazi>10</goazi><offset>x</offset></N1MMRotor>", "", ""},
      {"<N1MMRotor><goazi>1000</goazi></N1MMRotor>", "", ""},
      {"<N1MMRotor><rotor>" + std::string(kMaxRotorName + 1, 'x') +
           "</rotor><goazi>1</goazi></N1MMRotor>",
       "", ""},
      {"<N1MMRotor><goazi>10</goazi>", "", ""},
      {"<PST><AZIMUTH>85</AZIMUTH></PST>", "", ""},
      {"\xff\xfe<N1MMRotor>", "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<N1mmCommand> cmd = ReadN1mm(c.datagram);
    // A refused datagram is nullopt and becomes "", the same mark the table uses for nothing.
    EXPECT_EQ(cmd ? Describe(cmd->request) : "", c.asked) << c.datagram;
    if (cmd) {
      EXPECT_EQ(cmd->rotor, c.rotor) << c.datagram;
    }
  }
}

// Headings are whole tenths of a degree within one turn: 123.44 gives 1234, and 400 is folded to
// 40°, which also reads 400.
TEST(N1mmMessages, HeadingReport) {
  EXPECT_EQ(N1mmHeading("Tri", 123.44), "Tri @ 1234");
  EXPECT_EQ(N1mmHeading("Tri", 400), "Tri @ 400");
  EXPECT_EQ(N1mmHeading("Tri", -10), "Tri @ 3500");
  // Rounding comes before the wrap: 3599.7 tenths round to 3600, which must be reported as 0.
  EXPECT_EQ(N1mmHeading("Tri", 359.97), "Tri @ 0");
  EXPECT_EQ(N1mmHeading("", 0), " @ 0");
  EXPECT_EQ(N1mmHeading("Tri", kNaN), std::nullopt);
}

TEST(UdpAllow, ListsAndAddresses) {
  const auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  std::string why;
  // Spaces around the commas are accepted, and an address without a prefix stands for itself
  // alone, shown as /32 by Text().
  const std::optional<AllowList> list =
      AllowList::Parse("192.168.1.0/24, 10.0.0.5 ,2001:db8::/32", &why);
  ASSERT_TRUE(list) << why;
  EXPECT_TRUE(list->Allows(ip("192.168.1.77")));
  // An IPv4 address in its IPv6-mapped form must match the IPv4 entry.
  EXPECT_TRUE(list->Allows(ip("::ffff:192.168.1.77")));
  EXPECT_FALSE(list->Allows(ip("192.168.2.1")));
  EXPECT_TRUE(list->Allows(ip("10.0.0.5")));
  EXPECT_FALSE(list->Allows(ip("10.0.0.6")));
  EXPECT_TRUE(list->Allows(ip("2001:db8:1::9")));
  EXPECT_FALSE(list->Allows(ip("2001:db9::1")));
  // Loopback gets no exception: it has to be listed like any other address.
  EXPECT_FALSE(list->Allows(ip("127.0.0.1")));
  EXPECT_EQ(list->Text(), "192.168.1.0/24, 10.0.0.5/32, 2001:db8::/32");

  for (const char* bad :
       {"", "10.0.0.0/33", "10.0.0.0/", "host.example", "10.0.0.1,,", "::1/129", "10.0.0.0/8x"}) {
    EXPECT_FALSE(AllowList::Parse(bad)) << bad;
  }
  // A zero-length prefix matches every address of its own family only, so ::1 stays outside.
  const AllowList any4 = *AllowList::Parse("0.0.0.0/0");
  EXPECT_TRUE(any4.Allows(ip("8.8.8.8")));
  EXPECT_FALSE(any4.Allows(ip("::1")));
  // Unlike Parse, Of takes separate entries and keeps the good one beside an unreadable one.
  EXPECT_TRUE(AllowList::Of({"127.0.0.0/8", "junk"}).Allows(ip("127.0.0.1")));
}

}  // namespace
}  // namespace kestrava::udp
