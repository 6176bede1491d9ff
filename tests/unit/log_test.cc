// Outside texts in log lines.
#include "platform/log.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrava::log {
namespace {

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

}  // namespace
}  // namespace kestrava::log
