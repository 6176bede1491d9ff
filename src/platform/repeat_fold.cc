#include "platform/repeat_fold.h"

#include "platform/log.h"

namespace kestrava {

void RepeatFold::Line(std::string_view line) {
  Expire();
  auto it = index_.find(std::string(line));
  if (it != index_.end()) {
    ++bursts_[it->second - offset_].repeats;
    return;
  }
  log::Line(line);
  index_.emplace(std::string(line), offset_ + bursts_.size());
  bursts_.push_back({std::string(line), loop_.Now(), 0});
  if (!timer_.Pending()) timer_.After(kWindow, [this] { Expire(); });
}

void RepeatFold::Expire() {
  const auto now = loop_.Now();
  while (!bursts_.empty() && now - bursts_.front().since >= kWindow) {
    WriteCount(bursts_.front());
    index_.erase(bursts_.front().line);
    bursts_.pop_front();
    ++offset_;
  }
  if (bursts_.empty()) {
    timer_.Cancel();
  } else {
    timer_.After(bursts_.front().since + kWindow - now, [this] { Expire(); });
  }
}

void RepeatFold::Flush() {
  for (const Burst& b : bursts_) WriteCount(b);
  offset_ += bursts_.size();
  bursts_.clear();
  index_.clear();
  timer_.Cancel();
}

void RepeatFold::WriteCount(const Burst& b) {
  if (b.repeats > 0) log::Printf("{} ({}× wiederholt)", b.line, b.repeats);
}

}  // namespace kestrava
