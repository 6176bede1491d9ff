// Carrying out one rotctld command and the exact bytes of its reply. The
// operations themselves are behind Rotator, which the service binds to the
// rotator core and tests to a fake.
#pragma once

#include <string>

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

struct Position {
  double azimuth = 0;  // the absolute angle, −60 or 400 in the overlaps
  Code code = Code::kOk;
};

struct Motion {
  bool moving = false;
  Turn turn = Turn::kLeft;
};

class Rotator {
 public:
  virtual ~Rotator() = default;

  // The target as /settarget sets it. `azimuth` is finite and inside
  // kMinAngle…kMaxAngle, as the client sent it: a bearing from 0 to 360 is
  // still to be placed near the current angle, and a repeat of the target
  // under way still to be told apart (PlanTarget does both).
  virtual Code SetPosition(double azimuth) = 0;
  // The mast's angle; kIo when the reading failed. A non-finite angle is
  // answered as a failed reading.
  virtual Position GetPosition() = 0;
  // STOP, as the page's stop button.
  virtual Code Stop() = 0;
  // A move to the park angle.
  virtual Code Park() = 0;
  // A manual motion as /manual starts it; kInvalid at the end limit in that
  // direction, kIo when the angle could not be read.
  virtual Code Move(Turn turn) = 0;
  virtual Motion GetMotion() = 0;
  // The version text settled at start-up.
  virtual std::string Version() = 0;
};

struct Reply {
  std::string bytes;   // sent in one write; empty for kQuit
  bool close = false;  // end the connection after sending the replies before
};

// Runs `cmd` on `rotator` and formats its reply.
Reply Execute(const Command& cmd, Rotator& rotator);

}  // namespace kestrava::rotctld
