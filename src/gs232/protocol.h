// The Yaesu GS-232A/B command set of a rotator controller, azimuth only, in
// two pure halves around the rotator core: the lines of the byte stream and
// what each asks of the core (Read), and the exact bytes of its reply from
// what the core answered (Reply). The session (listener.cc) awaits the core
// between the two. No I/O.
//
// A command ends with a carriage return; a line feed, or both, end it too,
// and an empty line is nothing (Hamlib's GS-232B backend sends a bare
// carriage return after every command that expects no reply). Letters may
// come in either case, blanks around a command are ignored.
//
//   C, C2       the azimuth, alone or with the elevation (always 0)
//   Maaa        turn to aaa (0…450; up to 360 a bearing, placed nearest the mast)
//   Waaa eee    the same; the elevation (0…180) is ignored
//   S, A        STOP, as the page's button; E (stop elevation) does nothing
//   R, L        turn right or left until S or A, at the speed of X
//   X1 … X4     the speed of R and L: duties 30, 50, 70, 100 (100 at first)
//   O, F        the present voltage becomes the left (offset) or right
//               (full scale) end of the calibration
//
// Replies end with CR LF. C2 answers "AZ=aaa  EL=000" in dialect B and
// "+0aaa+0000" in dialect A, C "AZ=aaa" and "+0aaa"; aaa is the mast's
// angle in whole degrees, 0…450 (left of north as its bearing). Commands
// that the controller carries out answer nothing; an unknown command, and
// one that the rotator refuses or cannot carry out (a failed reading, no
// valid calibration, a latched guard, the end limit), answer "?>".
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "station/request.h"

namespace kestrava::gs232 {

enum class Dialect { kA, kB };

struct Line {
  std::string text;
  bool overlong = false;  // went past Lines::kMaxLine: the rest was dropped
};

// The lines of a byte stream, in order.
class Lines {
 public:
  // The longest command is "Waaa eee"; a line longer than this is nobody's
  // command and is answered as an unknown one.
  static constexpr std::size_t kMaxLine = 64;

  void Feed(std::string_view bytes);
  // The next line that holds anything.
  std::optional<Line> Next();

 private:
  std::string partial_;
  bool overlong_ = false;
  std::deque<Line> lines_;
};

// Whether a first line is an HTTP request line ("POST / HTTP/1.1"): a web
// page can make a browser send one to this port, and the body after it must
// not be taken for commands.
bool IsHttpRequestLine(std::string_view line);

struct Command {
  enum class Op {
    kUnknown,  // answered "?>"
    kNothing,  // answered with nothing
    kAsk,      // `request` of the core
    kSpeed,    // the speed of R and L from now: `duty`
  };
  Op op = Op::kUnknown;
  station::Request request;
  bool elevation = false;  // kAsk of the position: C2 rather than C
  int duty = 100;          // kSpeed
};

// `duty` is the session's speed for R and L.
Command Read(const Line& line, int duty);

// The reply's bytes ("" for none) once the core answered `result` (for a
// command that asks nothing of the core, an empty result).
std::string Reply(const Command& cmd, const station::Result& result, Dialect dialect);

}  // namespace kestrava::gs232
