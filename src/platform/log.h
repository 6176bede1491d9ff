// The one log of the process: standard error, each line
// "YYYY/MM/DD HH:MM:SS message" in local time, written whole so that lines of
// concurrent tasks never mix. A line feed is appended unless the message ends
// with one.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kestrava::log {

void Line(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line, flushes and ends the process with status 1 at once:
// nothing is closed or unwound.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Flushes standard error and standard output; called before _Exit.
void Flush();

// How much of an outside text a log line shows.
inline constexpr std::size_t kMaxUntrusted = 256;

// A text from outside (a request, a peer) fit for a log line: control
// characters (C0, DEL, C1), line and paragraph separators, bidirectional
// overrides, backslashes and bytes that are not valid UTF-8 are escaped (\n,
// \x00, \u0085, \\), and after kMaxUntrusted bytes of the original the
// rest is cut, marked with "…" and the full length. No request can so forge
// a line or flood the log with one.
std::string Untrusted(std::string_view text);

// One kind of line that outsiders can make the service repeat at will (a
// failed TLS handshake): at most one such line a second. What comes within
// that second is counted, and at its end one line tells how many were
// suppressed: "<what>: N more suppressed". Nothing runs while nothing is
// suppressed; the thread that writes the count is started with the first
// suppressed line and ends with the object, after the last count.
class RateLimited {
 public:
  explicit RateLimited(std::string what);
  ~RateLimited();
  RateLimited(const RateLimited&) = delete;
  RateLimited& operator=(const RateLimited&) = delete;

  void Line(std::string_view message);

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Line(fmt::format(format, std::forward<Args>(args)...));
  }

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread flusher_;  // started under the state's lock, joined by the destructor
};

}  // namespace kestrava::log
