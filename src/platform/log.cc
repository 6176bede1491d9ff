#include "platform/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrava::log {
namespace {

spdlog::logger& Logger() {
  // Built on first use and never destroyed: tasks may log until _Exit.
  static spdlog::logger* logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* l = new spdlog::logger("kestrava", std::move(sink));
    l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *logger;
}

// The length of the valid UTF-8 sequence at text[i] (1 to 4), or 0 when the
// byte there starts none: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut short.
std::size_t Utf8Length(std::string_view text, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = byte(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  return len;
}

// Characters that would start a new line or reorder the rest of it when shown.
bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string Untrusted(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxUntrusted) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = Utf8Length(text, i, cp);
    // A character is shown whole or not at all.
    if (i + std::max<std::size_t>(len, 1) > kMaxUntrusted) break;
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (!IsControl(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  if (i < text.size()) out += fmt::format("… ({} Bytes)", text.size());
  return out;
}

struct RateLimited::State {
  std::mutex mu;
  std::condition_variable cv;
  const std::string what;
  std::chrono::steady_clock::time_point next;  // the next line may go out from here on
  std::uint64_t suppressed = 0;
  bool closed = false;

  explicit State(std::string w) : what(std::move(w)) {}

  // With mu held.
  bool WriteCount() {
    if (suppressed == 0) return false;
    log::Line(fmt::format("{}: {} more suppressed", what, suppressed));
    suppressed = 0;
    return true;
  }

  // Sleeps while nothing is suppressed; otherwise writes the count when the
  // second is over. The count is a line of this kind as well.
  void Flush() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return suppressed > 0 || closed; });
      if (!closed) cv.wait_until(lock, next, [&] { return closed; });
      const bool wrote = WriteCount();
      if (closed) return;
      if (wrote) next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
  }
};

RateLimited::RateLimited(std::string what) : state_(std::make_unique<State>(std::move(what))) {}

RateLimited::~RateLimited() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }
  // The flusher writes what is still counted, then ends.
  if (flusher_.joinable()) flusher_.join();
}

void RateLimited::Line(std::string_view message) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  const auto now = std::chrono::steady_clock::now();
  if (now >= s.next) {
    s.WriteCount();  // the flusher has not come round to it yet
    log::Line(message);
    s.next = now + std::chrono::seconds(1);
    return;
  }
  ++s.suppressed;
  if (!flusher_.joinable()) flusher_ = std::thread(&State::Flush, &s);
  s.cv.notify_all();
}

void Line(std::string_view message) {
  // spdlog always appends the line feed, so one at the end of the message is
  // the one the line ends with.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  Logger().info(message);
}

void Fatal(std::string_view message) {
  Line(message);
  Flush();
  std::_Exit(1);
}

void Flush() {
  Logger().flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace kestrava::log
