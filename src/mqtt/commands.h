// The commands that come from the broker, on their way to the core: a
// payload too long, a command the broker kept (retained) or one that makes
// no sense is refused with a log line; the others are carried out one at a
// time, and what comes meanwhile is folded (STOP discards the commands
// waiting before it; of the others the newest wins), so a flood of
// messages costs the control loop no more than a steady stream.
// Everything here runs on the client's strand.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string_view>

#include "mqtt/strand_loop.h"
#include "mqtt/topics.h"
#include "platform/repeat_fold.h"
#include "rotator/rotator.h"

namespace kestrava::mqtt {

class Commands : public std::enable_shared_from_this<Commands> {
 public:
  using Strand = StrandLoop::Strand;

  // The core's replies come back on `strand`; park goes to the core's park
  // angle of the moment.
  Commands(rotator::Rotator& core, const Topics& topics, Strand strand);

  // A message on one of the client's topics (other topics are ignored).
  void Take(std::string_view topic, std::string_view payload, bool retained);

 private:
  template <typename... Args>
  void Said(fmt::format_string<Args...> format, Args&&... args) {
    said_.Line(fmt::format(format, std::forward<Args>(args)...));
  }
  void Enqueue(Command c);
  void Next();

  rotator::Rotator& core_;
  const Topics topics_;
  Strand ex_;
  StrandLoop fold_loop_;
  // Lines a flood of messages would repeat: folded as the other front
  // ends' are.
  RepeatFold said_;
  bool busy_ = false;  // a command is with the core
  bool stop_waiting_ = false;
  std::optional<Command> waiting_;
};

}  // namespace kestrava::mqtt
