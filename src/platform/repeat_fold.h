// The one helper for log lines that outsiders can make the service repeat
// at will (a tracker sending the same position, a script pressing STOP in a
// loop, failed logins, failed TLS handshakes): the first line of a burst is
// written as it is, the repeats are counted, and when the burst ends one
// line tells how many came. The kinds differ only in their Rule.
//
// Bursts end on the loop's time: a timer of the loop writes the counts, so
// a count comes even when nothing follows. Line and End may be called from
// any thread; lines are written on the caller's thread, in order.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/event_loop.h"

namespace kestrava {

class RepeatFold {
 public:
  using Duration = EventLoop::Clock::duration;
  using CountLine = std::function<std::string(const std::string& key, const std::string& first,
                                              std::uint64_t more)>;

  // The window of Repeats.
  static constexpr std::chrono::seconds kWindow{1};

  struct Rule {
    Duration window = kWindow;
    // What repeats: lines equal to the letter (empty), or any line of this
    // one kind.
    std::string kind;
    // A burst ends one window after its first line, or (quiet) once a
    // window has passed without a repeat.
    bool quiet = false;
    // A count holds back the next line of its key for a window, as a line
    // does: at most one line a window however long the flood lasts.
    bool count_holds = false;
    CountLine count;
  };

  // Identical lines within 1 s of the first of their burst: "<line> (N×
  // wiederholt)" at the end of that second; the next one after it starts a
  // new burst.
  static Rule Repeats();
  // At most one line a second of `kind`, whatever it says: what comes
  // within that second is counted, and at its end one line tells how many
  // were suppressed, "<kind>: N more suppressed".
  static Rule OncePerSecond(std::string kind);

  // Bursts on `loop`'s time; the loop must outlive the fold.
  RepeatFold(EventLoop& loop, Rule rule = Repeats());
  // Bursts on the monotonic clock, ended by a loop of the log's own (one
  // thread for all such folds, started with the first burst).
  explicit RepeatFold(Rule rule);
  // Writes the counts of the bursts still open.
  ~RepeatFold();
  RepeatFold(const RepeatFold&) = delete;
  RepeatFold& operator=(const RepeatFold&) = delete;

  // A line whose key is the line itself, or the rule's kind.
  void Line(std::string_view line);
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Line(fmt::format(format, std::forward<Args>(args)...));
  }
  // A line whose repeats are told apart by `key` (an address).
  void Line(std::string_view key, std::string_view line);
  // The burst of `key` ends now, with its count (a success after failures).
  void End(std::string_view key);
  // Ends every burst now, with its count.
  void Flush();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrava
