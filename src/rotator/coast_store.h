// Keeps the coasting the loop learns (hardware/coasting.h) on disk: each new
// estimate is written by the loop's worker, never on the loop; while one
// write is under way the newest estimate waits, and only it is written next.
// The loop's thread only.
#pragma once

#include <string>

#include "hardware/coasting.h"
#include "platform/event_loop.h"

namespace kestrava::rotator {

class CoastStore {
 public:
  explicit CoastStore(EventLoop& loop) : loop_(loop) {}
  CoastStore(const CoastStore&) = delete;
  CoastStore& operator=(const CoastStore&) = delete;

  // From now on estimates go to `filename` (empty: nowhere, the default),
  // which holds `loaded` now.
  void KeepIn(std::string filename, const hardware::Coasting& loaded);
  // The estimate after a change; written unless it is the one written last.
  void Save(const hardware::Coasting& c);
  void Shutdown() { closed_ = true; }

 private:
  void Write(hardware::Coasting c);

  EventLoop& loop_;
  std::string filename_;
  hardware::Coasting written_;
  bool writing_ = false;
  bool waiting_ = false;
  hardware::Coasting next_;
  bool closed_ = false;
};

}  // namespace kestrava::rotator
