// Carrying out one rotctld command, in two pure halves around the rotator
// core: what the command asks of the core once its arguments are read
// (RequestOf), and the exact bytes of its reply from what the core answered
// (ReplyTo). The session (listener.cc) awaits the core between the two.
#pragma once

#include <string>
#include <string_view>

#include "rotctld/parser.h"

namespace kestrava::rotctld {

// The result codes the clients know, sent as "RPRT <code>".
enum class Code : int {
  kOk = 0,
  kInvalid = -1,   // a bad argument, or a motion the rotator cannot make
  kIo = -6,        // the angle could not be read
  kUnknown = -11,  // a command this rotator does not have
};

enum class Turn { kLeft, kRight };

struct Motion {
  bool moving = false;
  Turn turn = Turn::kLeft;
};

// What a command asks of the rotator core.
struct Request {
  enum class Op {
    kNothing,      // the reply follows from the command alone, or its arguments are bad
    kSetPosition,  // a new target, from `azimuth`
    kGetPosition,  // the mast's angle
    kStop,         // STOP, as the page's stop button (S, and R with a number)
    kPark,         // a move to the park angle
    kMove,         // a manual motion towards `turn`
    kGetStatus,    // whether and which way the motor runs
  };
  Op op = Op::kNothing;
  // kSetPosition: finite and inside kMinAngle…kMaxAngle, as the client sent
  // it: the core places a bearing from 0 to 360 and tells a track's
  // positions from a lone target.
  double azimuth = 0;
  double elevation = 0;      // kSetPosition: 0…90, as the client sent it
  Turn turn = Turn::kLeft;   // kMove
  int duty = 100;            // kMove: 30, 50, 70 or 100
  Code refused = Code::kOk;  // kNothing: kInvalid when the arguments are unusable
};

// What the core answered.
struct Result {
  // kInvalid for a refused value or a motion refused at the end limit, kIo
  // for a failed reading or any other failure.
  Code code = Code::kOk;
  double azimuth = 0;  // kGetPosition: the absolute angle; a non-finite one counts as failed
  Motion motion;       // kGetStatus
};

struct Reply {
  std::string bytes;   // sent in one write; empty for kQuit
  bool close = false;  // end the connection after sending the replies before
};

Request RequestOf(const Command& cmd);

// The reply to `cmd` once the core has answered with `result` (for a Request
// of kNothing: a Result of its `refused` code). `version` is the core's
// version text, which _ and dump_caps show.
Reply ReplyTo(const Command& cmd, const Result& result, std::string_view version);

}  // namespace kestrava::rotctld
