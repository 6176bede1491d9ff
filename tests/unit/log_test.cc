// Outside texts in log lines, and lines that outsiders can make repeat.
#include "platform/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace kestrava::log {
namespace {

using namespace std::chrono_literals;

TEST(UntrustedTest, EscapesWhatCouldBreakOrForgeALine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"JO62QM", "JO62QM"},
      {"Grüße 📡 ✅", "Grüße 📡 ✅"},
      {"JJ00AA\n2026/12/15 06:00:00 ✅ Motor gestoppt.",
       "JJ00AA\\n2026/12/15 06:00:00 ✅ Motor gestoppt."},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"back\\slash \\n", "back\\\\slash \\\\n"},
      {"\xc2\x85 \xe2\x80\xa8 \xe2\x80\xae", "\\u0085 \\u2028 \\u202e"},  // NEL, LS, RLO
      // Not UTF-8: a lone continuation byte, a cut sequence, overlong '/',
      // a surrogate, beyond U+10FFFF, bytes that never occur.
      {"\x80", "\\x80"},
      {"ab\xe2\x82", "ab\\xe2\\x82"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xfe\xff", "\\xfe\\xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Untrusted(c.in), c.out) << c.in;
}

TEST(UntrustedTest, LongTextsAreCutAtACharacterAndMarked) {
  EXPECT_EQ(Untrusted(std::string(kMaxUntrusted, 'a')), std::string(kMaxUntrusted, 'a'));
  EXPECT_EQ(Untrusted(std::string(8192, 'a')), std::string(kMaxUntrusted, 'a') + "… (8192 Bytes)");
  // "ü" would straddle the limit: it goes whole.
  const std::string straddling = std::string(kMaxUntrusted - 1, 'a') + "ü";
  EXPECT_EQ(Untrusted(straddling), std::string(kMaxUntrusted - 1, 'a') + "… (257 Bytes)");
  // Escapes grow the line, but never beyond four times the limit.
  const std::string nuls(8192, '\0');
  EXPECT_LE(Untrusted(nuls).size(), 4 * kMaxUntrusted + 20);
}

// Counts the lines of `log` that match `pattern` and adds up the numbers of
// the "N more suppressed" lines.
struct Seen {
  int lines = 0, samples = 0;
  long suppressed = 0;
};
Seen Count(const std::string& log) {
  Seen seen;
  static const std::regex sample(R"(^\S+ \S+ kind: sample \d+$)");
  static const std::regex summary(R"(^\S+ \S+ kind: (\d+) more suppressed$)");
  std::size_t at = 0;
  for (std::size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = log.substr(at, nl - at);
    std::smatch m;
    ++seen.lines;
    if (std::regex_match(line, sample)) ++seen.samples;
    if (std::regex_match(line, m, summary)) seen.suppressed += std::stol(m[1]);
  }
  return seen;
}

TEST(RateLimitedTest, ABurstGivesOneLineAndThenItsCount) {
  testing::internal::CaptureStderr();
  {
    RateLimited limited("kind");
    for (int i = 0; i < 1000; ++i) limited.Printf("kind: sample {}", i);
    // The count comes once the second is over; a generous wait for it.
    std::this_thread::sleep_for(2500ms);
    limited.Line("kind: sample 1000");  // a second later: through again
  }
  const std::string log = testing::internal::GetCapturedStderr();
  const Seen seen = Count(log);
  EXPECT_EQ(seen.samples + seen.suppressed, 1001) << log;
  EXPECT_GE(seen.samples, 2) << log;
  EXPECT_LE(seen.lines, 5) << log;
  EXPECT_NE(log.find("kind: sample 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kind: sample 1000\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrava::log
