// The header limits as the bytes arrive: by bytes and by field lines, known
// as soon as they are exceeded.
#include <gtest/gtest.h>

#include <string>

#include "web/http.h"

namespace kestrava::web {
namespace {

std::string Fields(int n) {
  std::string f;
  for (int i = 0; i < n; ++i) f += "X-" + std::to_string(i) + ": 1\r\n";
  return f;
}

TEST(HeaderScanTest, CompleteWithinBytesAndFieldsElseTooLargeAtOnce) {
  constexpr std::size_t kBytes = 200;
  constexpr std::size_t kFields = 4;
  const std::string line = "GET / HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    HeaderScan verdict;
  } cases[] = {
      {"nothing yet", "", HeaderScan::Incomplete},
      {"request line only", line, HeaderScan::Incomplete},
      {"no fields", line + "\r\n", HeaderScan::Complete},
      {"four fields", line + Fields(4) + "\r\n", HeaderScan::Complete},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", HeaderScan::Complete},
      {"a body after it", line + "Host: a\r\n\r\nbody\r\n\r\n", HeaderScan::Complete},
      {"four fields, no end yet", line + Fields(4), HeaderScan::Incomplete},
      {"five fields, no end yet", line + Fields(5), HeaderScan::TooLarge},
      {"five fields", line + Fields(5) + "\r\n", HeaderScan::TooLarge},
      {"exactly the bytes", line + "X: " + std::string(kBytes - line.size() - 7, 'a') + "\r\n\r\n",
       HeaderScan::Complete},
      {"a byte more", line + "X: " + std::string(kBytes - line.size() - 6, 'a') + "\r\n\r\n",
       HeaderScan::TooLarge},
      {"the bytes without an end", line + "X: " + std::string(kBytes, 'a'), HeaderScan::TooLarge},
      {"a line without an end", std::string(kBytes - 1, 'a'), HeaderScan::Incomplete},
  };
  ASSERT_EQ(cases[9].bytes.size(), kBytes);
  for (const Case& c : cases) {
    HeaderScanner whole(kBytes, kFields);
    EXPECT_EQ(whole.Scan(c.bytes), c.verdict) << c.what;
    // Byte by byte: the same verdict, and no byte looked at after it.
    HeaderScanner piecewise(kBytes, kFields);
    HeaderScan last = HeaderScan::Incomplete;
    std::size_t at = 0;
    for (; at < c.bytes.size() && last == HeaderScan::Incomplete; ++at) {
      last = piecewise.Scan(std::string_view(c.bytes).substr(0, at + 1));
    }
    EXPECT_EQ(last, c.verdict) << c.what;
  }
  // Ten thousand tiny fields are refused with the fifth, not after all of them.
  const std::string flood = line + Fields(10000);
  HeaderScanner s(64 * 1024, kFields);
  std::size_t at = 0;
  HeaderScan v = HeaderScan::Incomplete;
  while (v == HeaderScan::Incomplete && at < flood.size()) {
    at += 16;
    v = s.Scan(std::string_view(flood).substr(0, std::min(at, flood.size())));
  }
  EXPECT_EQ(v, HeaderScan::TooLarge);
  EXPECT_LE(at, line.size() + Fields(5).size() + 16);
}

}  // namespace
}  // namespace kestrava::web
