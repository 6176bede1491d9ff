// Lines that clients can make the service repeat at will (a tracker sending
// the same position, a script pressing STOP in a loop): an identical line
// within 1 s of the first of its burst is not written but counted, and at
// the end of that second one line tells how often it came again:
// "<line> (N× wiederholt)". The first line of a burst is written as it is;
// the next one after the burst's second starts a new burst. Used on its
// loop only.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/event_loop.h"

namespace kestrava {

class RepeatFold {
 public:
  static constexpr std::chrono::seconds kWindow{1};

  explicit RepeatFold(EventLoop& loop) : loop_(loop), timer_(loop) {}
  ~RepeatFold() { Flush(); }
  RepeatFold(const RepeatFold&) = delete;
  RepeatFold& operator=(const RepeatFold&) = delete;

  void Line(std::string_view line);
  // Writes the counts of every burst still open, at once.
  void Flush();

 private:
  struct Burst {
    std::string line;
    EventLoop::Clock::time_point since;
    int repeats = 0;
  };
  // Ends the bursts whose second is over and sets the timer for the next.
  void Expire();
  static void WriteCount(const Burst& b);

  EventLoop& loop_;
  Timer timer_;
  // Open bursts in the order they began, which is the order they end; the
  // map finds a line's burst.
  std::deque<Burst> bursts_;
  std::unordered_map<std::string, std::size_t> index_;  // line → position in bursts_ + offset_
  std::size_t offset_ = 0;                              // bursts ended from the front so far
};

}  // namespace kestrava
