/*
 * Turns the command line's options into running GS-232 and UDP front ends. DefineFlags registers
 * the options and keeps pointers to their values, which mean something only once the command line
 * is parsed. CheckFlags belongs between parsing and Serve, because Serve takes the values as they
 * are. An empty address leaves its front end off.
 */
#include "station/front_ends.h"

#include <fmt/format.h>

#include <cmath>

#include "gs232/listener.h"
#include "udp/front_end.h"

namespace kestrava::station {

Flags DefineFlags(FlagSet& flags) {
  Flags f;
  f.gs232 = flags.String("gs232", "",
                         "GS-232-Schnittstelle: Adresse und Port (z. B. :4001) oder serielles "
                         "Gerät (z. B. /dev/ttyGS0) (leer: aus)");
  f.gs232_dialect = flags.String("gs232-dialect", "b",
                                 "GS-232-Dialekt der Antworten: a (GS-232A) oder b (GS-232B)");
  f.gs232_baud =
      flags.Float("gs232-baud", gs232::kDefaultBaud, "Baudrate des seriellen GS-232-Geräts (8N1)",
                  [](double baud) -> std::string {
                    // The option is parsed as a double, so the rate is held against the fixed list
                    // here; the text returned is the reason for refusal, and an empty one accepts.
                    if (!gs232::ValidBaud(baud))
                      return "not one of 1200, 2400, 4800, 9600, 19200, 38400, "
                             "57600, 115200";
                    return "";
                  });
  f.pst_udp = flags.String("pst-udp", "",
                           "UDP-Adresse und Port für PstRotator-Nachrichten, z. B. :12000; Antwort "
                           "an Port + 1 (leer: aus)");
  f.n1mm_udp = flags.String(
      "n1mm-udp", "", "UDP-Adresse und Port für N1MM-Rotor-Nachrichten, z. B. :12040 (leer: aus)");
  f.n1mm_heading_port = flags.Float("n1mm-heading-port", udp::kN1mmHeadingPort,
                                    "UDP-Port, an den die Richtung für N1MM Logger+ geht",
                                    [](double port) -> std::string {
                                      // 12040.5 fails the floor comparison, and so does NaN, which
                                      // is unequal even to itself. What passes converts to int
                                      // without loss.
                                      if (port < 1 || port > 65535 || port != std::floor(port))
                                        return "not a port number";
                                      return "";
                                    });
  f.udp_allow = flags.String(
      "udp-allow", "",
      "Netze, aus denen UDP-Nachrichten angenommen werden, z. B. 192.168.1.0/24,10.0.0.5 "
      "(leer: die lokalen Netze der Schnittstellen)");
  return f;
}

std::string CheckFlags(const Flags& f) {
  // Checked even when GS-232 is off; the match is exact, so a capital A is refused too.
  if (*f.gs232_dialect != "a" && *f.gs232_dialect != "b")
    return fmt::format("invalid value \"{}\" for flag -gs232-dialect: not a or b",
                       *f.gs232_dialect);
  if (std::string why = udp::CheckAllow(*f.udp_allow); !why.empty())
    return fmt::format("invalid value \"{}\" for flag -udp-allow: {}", *f.udp_allow, why);
  return "";
}

Error Serve(service::IoThreads& loop, const Flags& f, rotator::Rotator& rotator, int per_client) {
  if (!f.gs232->empty()) {
    gs232::Options o;
    o.addr = *f.gs232;
    // Anything but "a" becomes B here, so a mistyped dialect is caught only by CheckFlags.
    o.dialect = *f.gs232_dialect == "a" ? gs232::Dialect::kA : gs232::Dialect::kB;
    o.baud = static_cast<int>(*f.gs232_baud);
    o.per_client = per_client;
    // An error here returns before UDP is started, whereas a UDP error comes after GS-232 was
    // started.
    if (Error e = gs232::Serve(loop, o, rotator)) return e;
  }
  // One address is enough to go on; the other is passed along empty.
  if (f.pst_udp->empty() && f.n1mm_udp->empty()) return {};
  udp::Options o;
  o.pst = *f.pst_udp;
  o.n1mm = *f.n1mm_udp;
  o.allow = *f.udp_allow;
  o.n1mm_heading_port = static_cast<int>(*f.n1mm_heading_port);
  return udp::Serve(loop, o, rotator);
}

}  // namespace kestrava::station
