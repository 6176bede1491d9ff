// What the rotator's operations, its move task and its watches agree on.
#pragma once

#include <chrono>

#include "platform/wiring.h"

namespace kestrava::rotator {

// The mechanical range; a target or a manual motion beyond it is refused.
using wiring::kLeftLimit;
using wiring::kRightLimit;
// A dead-man motion stops unless its request comes again within this time.
inline constexpr auto kDeadManLimit = std::chrono::seconds(1);
// One control step of a move: a reading, a command, then this pause; the
// coasting after a move is read at the same pace.
inline constexpr auto kControlPause = std::chrono::milliseconds(200);
// Written once per run, by the move task or the limit watch, whichever
// reads a non-finite angle first.
inline constexpr char kBadAngleLine[] = "❌ Ungültiger Winkel – Kalibrierung prüfen";

}  // namespace kestrava::rotator
