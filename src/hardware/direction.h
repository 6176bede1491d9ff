// Which way the motor turns. Inside the program a direction is this enum;
// its word appears only in log lines and other texts for people.
#pragma once

#include <string_view>

namespace kestrava::hardware {

enum class Direction {
  Left,   // the angle decreases: in1 high, in2 low
  Right,  // the angle increases: in1 low, in2 high
  Stop,   // both bridge inputs low
};

// "left", "right" or "stop".
constexpr std::string_view DirectionText(Direction d) {
  switch (d) {
    case Direction::Left:
      return "left";
    case Direction::Right:
      return "right";
    case Direction::Stop:
      break;
  }
  return "stop";
}

}  // namespace kestrava::hardware
