// The GS-232 protocol from the byte stream: how lines are cut, what each
// command asks of the rotator core, and the exact reply bytes of both
// dialects to what the core answers; where a position sends the mast.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gs232/protocol.h"
#include "station/request.h"

namespace kestrava::gs232 {
namespace {

using station::Request;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stands in for the core and the session: feeds bytes, runs each command
// against a configured answer, and records what was asked and replied.
struct Conversation {
  Dialect dialect = Dialect::kB;
  double angle = 123.4;
  rotator::Outcome outcome;  // of every operation but STOP
  int duty = 100;
  Lines lines;
  std::vector<std::string> asked;

  std::string Feed(std::string_view bytes) {
    lines.Feed(bytes);
    std::string out;
    while (std::optional<Line> line = lines.Next()) {
      const Command cmd = Read(*line, duty);
      station::Result result;
      if (cmd.op == Command::Op::kSpeed) duty = cmd.duty;
      if (cmd.op == Command::Op::kAsk) {
        asked.push_back(Describe(cmd.request));
        if (cmd.request.op != Request::Op::kStop) result.outcome = outcome;
        if (cmd.request.op == Request::Op::kPosition) result.angle = angle;
      }
      out += Reply(cmd, result, dialect);
    }
    return out;
  }
  static std::string Describe(const Request& r) {
    switch (r.op) {
      case Request::Op::kGoTo:
        return fmt::format("goto {}", r.azimuth);
      case Request::Op::kPosition:
        return "pos";
      case Request::Op::kStop:
        return "stop";
      case Request::Op::kManual:
        return fmt::format("{} {}", r.turn == rotator::Turn::Left ? "left" : "right", r.duty);
      case Request::Op::kPark:
        return "park";
      case Request::Op::kCalibrate:
        return r.end == rotator::CalibrationEnd::Min ? "cal min" : "cal max";
    }
    return "?";
  }
};

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

struct Case {
  const char* input;
  const char* reply_b;
  const char* reply_a;
  const char* asked;
};

// Every command of the set, as Hamlib's backends and loggers send them, and
// near misses that are nobody's command.
TEST(Gs232Protocol, CommandsAndRepliesOfBothDialects) {
  const Case cases[] = {
      {"C2\r", "AZ=123  EL=000\r\n", "+0123+0000\r\n", "pos"},
      {"C\r", "AZ=123\r\n", "+0123\r\n", "pos"},
      {"c2\r", "AZ=123  EL=000\r\n", "+0123+0000\r\n", "pos"},
      {" C2 \r", "AZ=123  EL=000\r\n", "+0123+0000\r\n", "pos"},
      {"W123 000\r\r", "", "", "goto 123"},  // Hamlib's GS-232B: a bare CR follows
      {"W350 045\r", "", "", "goto 350"},
      {"W400  10\r", "", "", "goto 400"},
      {"W7 0\r", "", "", "goto 7"},
      {"M090\r", "", "", "goto 90"},
      {"M450\r", "", "", "goto 450"},
      {"M5\r", "", "", "goto 5"},
      {"S\r", "", "", "stop"},
      {"A\r", "", "", "stop"},
      {"E\r", "", "", ""},
      {"R\r", "", "", "right 100"},
      {"L\r", "", "", "left 100"},
      {"X1\rL\r", "", "", "left 30"},
      {"X2\rR\r", "", "", "right 50"},
      {"X3\rR\r", "", "", "right 70"},
      {"X4\rR\r", "", "", "right 100"},
      {"O\r", "", "", "cal min"},
      {"F\r", "", "", "cal max"},
      // Not commands of this rotator, or out of range.
      {"M451\r", "?>\r\n", "?>\r\n", ""},
      {"M1000\r", "?>\r\n", "?>\r\n", ""},
      {"M\r", "?>\r\n", "?>\r\n", ""},
      {"M-10\r", "?>\r\n", "?>\r\n", ""},
      {"M12.5\r", "?>\r\n", "?>\r\n", ""},
      {"W123\r", "?>\r\n", "?>\r\n", ""},
      {"W123 181\r", "?>\r\n", "?>\r\n", ""},
      {"W123 0 0\r", "?>\r\n", "?>\r\n", ""},
      {"X0\r", "?>\r\n", "?>\r\n", ""},
      {"X5\r", "?>\r\n", "?>\r\n", ""},
      {"C3\r", "?>\r\n", "?>\r\n", ""},
      {"SS\r", "?>\r\n", "?>\r\n", ""},
      {"U\r", "?>\r\n", "?>\r\n", ""},
      {"B\r", "?>\r\n", "?>\r\n", ""},
      {"O2\r", "?>\r\n", "?>\r\n", ""},
      {"H\r", "?>\r\n", "?>\r\n", ""},
  };
  for (const Case& c : cases) {
    for (Dialect d : {Dialect::kB, Dialect::kA}) {
      Conversation conv;
      conv.dialect = d;
      EXPECT_EQ(conv.Feed(c.input), d == Dialect::kB ? c.reply_b : c.reply_a)
          << c.input << (d == Dialect::kB ? " (B)" : " (A)");
      EXPECT_EQ(Join(conv.asked), c.asked) << c.input;
    }
  }
}

// Line ends of every kind; empty lines are nothing; a command may arrive a
// byte at a time and runs only once its line is complete.
TEST(Gs232Protocol, LinesCutAtAnyLineEnd) {
  struct LineCase {
    std::vector<std::string> chunks;
    const char* replies;
  };
  const LineCase cases[] = {
      {{"C\rC\nC\r\nC\n\r"}, "AZ=123\r\nAZ=123\r\nAZ=123\r\nAZ=123\r\n"},
      {{"\r\r\n\n\r\n"}, ""},
      {{"C", "2"}, ""},  // no line end yet
      {{"C", "2", "\r"}, "AZ=123  EL=000\r\n"},
      {{"W1", "23 0", "00\r", "\r"}, ""},
      {{"C2\r\n", "C", "\r"}, "AZ=123  EL=000\r\nAZ=123\r\n"},
  };
  for (const LineCase& c : cases) {
    Conversation conv;
    std::string out;
    for (const std::string& chunk : c.chunks) out += conv.Feed(chunk);
    EXPECT_EQ(out, c.replies) << ::testing::PrintToString(c.chunks);
  }
  Conversation conv;
  for (char ch : std::string_view("W123 000\r")) conv.Feed(std::string(1, ch));
  EXPECT_EQ(Join(conv.asked), "goto 123");
}

// What is not a command: NUL and other bytes, long lines (answered once,
// and nothing of them runs), and the lines after them still served.
TEST(Gs232Protocol, MalformedInputIsAnsweredAndForgotten) {
  const std::string nul("C\0002\r", 4);
  const std::string binary("\x01\xff\x80S\r", 5);
  const std::string long_line = std::string(Lines::kMaxLine, 'S') + "\r";
  const std::string longer = std::string(Lines::kMaxLine + 1, 'R') + "R\r";
  const std::string huge = std::string(100000, 'L') + "\r";
  const std::string cases[] = {nul, binary, long_line, longer, huge};
  for (const std::string& input : cases) {
    Conversation conv;
    EXPECT_EQ(conv.Feed(input + "C\r"), "?>\r\nAZ=123\r\n") << input.size();
    EXPECT_EQ(Join(conv.asked), "pos") << input.size();
  }
  // A long line in pieces is answered once, at its end.
  Conversation conv;
  std::string out;
  for (int i = 0; i < 10; ++i) out += conv.Feed(std::string(50, 'M'));
  EXPECT_EQ(out, "");
  EXPECT_EQ(conv.Feed("\rS\r"), "?>\r\n");
  EXPECT_EQ(Join(conv.asked), "stop");
}

// Refusals and failures of the core answer "?>"; STOP never does.
TEST(Gs232Protocol, RefusedAndFailedCommandsAnswerTheErrorPrompt) {
  const rotator::Outcome outcomes[] = {
      rotator::kNoCalibration,
      {rotator::Fault::BadInput, "Endanschlag"},
      {rotator::Fault::Failed, "I2C"},
  };
  for (const rotator::Outcome& o : outcomes) {
    Conversation conv;
    conv.outcome = o;
    EXPECT_EQ(conv.Feed("W100 000\r\rR\rO\rC2\rS\r\r"), "?>\r\n?>\r\n?>\r\n?>\r\n") << o.text;
  }
}

// The angle shown: whole degrees, rounded, 0…450; left of north as the
// bearing; nothing that cannot be shown in three digits.
TEST(Gs232Protocol, AnglesShownInThreeDigits) {
  struct AngleCase {
    double angle;
    const char* b;
    const char* a;
  };
  const AngleCase cases[] = {
      {0, "AZ=000  EL=000\r\n", "+0000+0000\r\n"},
      {0.4, "AZ=000  EL=000\r\n", "+0000+0000\r\n"},
      {-0.4, "AZ=000  EL=000\r\n", "+0000+0000\r\n"},
      {9.5, "AZ=010  EL=000\r\n", "+0010+0000\r\n"},
      {359.6, "AZ=360  EL=000\r\n", "+0360+0000\r\n"},
      {-10, "AZ=350  EL=000\r\n", "+0350+0000\r\n"},
      {-90, "AZ=270  EL=000\r\n", "+0270+0000\r\n"},
      {400.2, "AZ=400  EL=000\r\n", "+0400+0000\r\n"},
      {450, "AZ=450  EL=000\r\n", "+0450+0000\r\n"},
      {451, "?>\r\n", "?>\r\n"},
      {kNaN, "?>\r\n", "?>\r\n"},
  };
  for (const AngleCase& c : cases) {
    for (Dialect d : {Dialect::kB, Dialect::kA}) {
      Conversation conv;
      conv.dialect = d;
      conv.angle = c.angle;
      EXPECT_EQ(conv.Feed("C2\r"), d == Dialect::kB ? c.b : c.a) << c.angle;
    }
  }
}

TEST(Gs232Protocol, HttpRequestLines) {
  EXPECT_TRUE(IsHttpRequestLine("POST / HTTP/1.1"));
  EXPECT_TRUE(IsHttpRequestLine("GET /x?y HTTP/1.0"));
  EXPECT_FALSE(IsHttpRequestLine("C2"));
  EXPECT_FALSE(IsHttpRequestLine("W123 000"));
  EXPECT_FALSE(IsHttpRequestLine("POST HTTP/1.1"));
  EXPECT_FALSE(IsHttpRequestLine("post / HTTP/1.1"));
}

// Where a lone position sends the mast: the equivalent nearest it; the
// overlap's angles as they are; a bidirectional antenna the nearer end.
TEST(StationPositions, PlacedNearestTheMast) {
  struct PlaceCase {
    double azimuth;
    bool either_way;
    double mast;
    double placed;
  };
  const PlaceCase cases[] = {
      {10, false, 350, 370}, {10, false, 100, 10},    {350, false, 10, -10}, {350, false, 200, 350},
      {400, false, 10, 400}, {180, false, kNaN, 180}, {10, true, 200, 190},  {10, true, 20, 10},
      {90, true, 260, 270},  {400, true, 200, 400},
  };
  for (const PlaceCase& c : cases) {
    EXPECT_DOUBLE_EQ(station::Placed(c.azimuth, c.either_way, c.mast), c.placed)
        << c.azimuth << " from " << c.mast << (c.either_way ? " either way" : "");
  }
  EXPECT_EQ(station::Azimuth(-10), 350);
  EXPECT_EQ(station::Azimuth(450), 450);
  EXPECT_EQ(station::Azimuth(-181), std::nullopt);
  EXPECT_EQ(station::Azimuth(451), std::nullopt);
  EXPECT_EQ(station::Azimuth(kNaN), std::nullopt);
}

}  // namespace
}  // namespace kestrava::gs232
