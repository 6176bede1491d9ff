// The UDP messages of the station programs, pure: what a datagram asks of
// the rotator core, and the bytes sent back. No I/O.
//
// PstRotator (its "UDP Control" port, 12000 by convention):
//   <PST><AZIMUTH>85</AZIMUTH></PST>   turn to 85° (the leading number counts:
//                                      Hamlib's sender writes "85.000000.2")
//   <PST><STOP>1</STOP></PST>          STOP
//   <PST><PARK>1</PARK></PST>          the park position
//   <PST>AZ?</PST>                     answered "AZ:85.0" CR to the sender's
//                                      address on the listening port + 1
// Elevation (<ELEVATION>, EL?) and anything else is ignored; one datagram
// may hold several commands.
//
// N1MM Logger+'s rotor messages (12040 by convention):
//   <N1MMRotor><rotor>NAME</rotor><goazi>55.0</goazi><offset>0.0</offset>
//     <bidirectional>0</bidirectional><freqband>14</freqband></N1MMRotor>
//       turn to goazi + offset; a bidirectional antenna to whichever of
//       that bearing and the opposite one is nearer
//   <N1MMRotor><stop>…</stop></N1MMRotor>   STOP
// and the heading goes back as "NAME @ tenths of a degree" ("NAME @ 550"),
// the rotor program's own report that the logger shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/request.h"

namespace kestrava::udp {

struct Message {
  bool query = false;        // PstRotator's AZ?: answer the angle
  station::Request request;  // otherwise what the core is asked
};

// The commands of one PstRotator datagram in order; none for a datagram
// that is not one.
std::vector<Message> ReadPst(std::string_view datagram);
// The answer to AZ? for the mast's absolute angle; none for an angle that
// cannot be shown.
std::optional<std::string> PstAzimuth(double angle);

inline constexpr std::size_t kMaxRotorName = 64;

struct N1mmCommand {
  station::Request request;
  std::string rotor;  // the rotor's name as the logger sent it
};

std::optional<N1mmCommand> ReadN1mm(std::string_view datagram);
// The heading report for the rotor `name` at the mast's absolute angle (its
// bearing, 0…360); none for an angle that cannot be shown.
std::optional<std::string> N1mmHeading(std::string_view name, double angle);

}  // namespace kestrava::udp
