// The rotctld protocol from the byte stream: each command and its exact
// replies, the numbers it takes, the rotator's results, and the lines that
// close the connection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rotctld/commands.h"
#include "rotctld/parser.h"

namespace kestrava::rotctld {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Records each call; answers as configured.
class FakeRotator : public Rotator {
 public:
  Position position{123.4, Code::kOk};
  Motion motion;
  Code set_code = Code::kOk;
  Code move_code = Code::kOk;
  std::vector<std::string> calls;

  Code SetPosition(double azimuth) override {
    calls.push_back(fmt::format("set {}", azimuth));
    return set_code;
  }
  Position GetPosition() override { return position; }
  Code Stop() override {
    calls.push_back("stop");
    return Code::kOk;
  }
  Code Park() override {
    calls.push_back("park");
    return Code::kOk;
  }
  Code Move(Turn turn) override {
    calls.push_back(turn == Turn::kLeft ? "left" : "right");
    return move_code;
  }
  Motion GetMotion() override { return motion; }
  std::string Version() override { return "2.5 vom BuildDate"; }
};

struct Talk {
  std::string replies;
  bool closed = false;  // by q or Q
  Parser::Verdict verdict = Parser::Verdict::kOpen;
};

// Feeds the chunks as a connection would receive them, runs each command as
// soon as it is whole, then ends the input.
Talk Converse(FakeRotator& rotator, const std::vector<std::string>& chunks, bool finish = true) {
  Parser parser;
  Talk t;
  auto drain = [&] {
    while (!t.closed) {
      std::optional<Command> cmd = parser.Next();
      if (!cmd) return;
      Reply r = Execute(*cmd, rotator);
      t.replies += r.bytes;
      t.closed = r.close;
    }
  };
  for (const std::string& c : chunks) {
    t.verdict = parser.Feed(c);
    drain();
  }
  if (finish) {
    t.verdict = parser.Finish();
    drain();
  }
  return t;
}

Talk Converse(FakeRotator& rotator, const std::string& input) {
  return Converse(rotator, std::vector<std::string>{input});
}

std::string Calls(const FakeRotator& r) {
  return fmt::format("{}", fmt::join(r.calls, ", "));
}

struct Case {
  const char* input;
  const char* reply;
  const char* calls;
};

void CheckCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FakeRotator rotator;
    Talk t = Converse(rotator, c.input);
    EXPECT_EQ(t.replies, c.reply);
    EXPECT_EQ(Calls(rotator), c.calls);
    EXPECT_EQ(t.verdict, Parser::Verdict::kOpen);
  }
}

TEST(Rotctld, RepliesOfEachCommand) {
  CheckCases({
      {"p\n", "123.40\n0.00\n", ""},
      {"\\get_pos\n", "123.40\n0.00\n", ""},
      {"P 10 0\n", "RPRT 0\n", "set 10"},
      {"\\set_pos 10 0\n", "RPRT 0\n", "set 10"},
      {"S\n", "RPRT 0\n", "stop"},
      {"\\stop\n", "RPRT 0\n", "stop"},
      {"R 0\n", "RPRT 0\n", "stop"},
      {"\\reset 1\n", "RPRT 0\n", "stop"},
      {"K\n", "RPRT 0\n", "park"},
      {"\\park\n", "RPRT 0\n", "park"},
      {"M 8 50\n", "RPRT 0\n", "left"},
      {"M CCW -1\n", "RPRT 0\n", "left"},
      {"\\move LEFT 0\n", "RPRT 0\n", "left"},
      {"M 16 50\n", "RPRT 0\n", "right"},
      {"M CW 1\n", "RPRT 0\n", "right"},
      {"M RIGHT 1\n", "RPRT 0\n", "right"},
      {"_\n", "Kestrava 2.5 vom BuildDate\n", ""},
      {"\\get_info\n", "Kestrava 2.5 vom BuildDate\n", ""},
      {"s\n", "\n", ""},
      {"\\get_status\n", "\n", ""},
      {"\\dump_state\n",
       "1\n1\nmin_az=-90.000000\nmax_az=450.000000\nmin_el=0.000000\nmax_el=90.000000\n"
       "south_zero=0\nrot_type=Az\ndone\n",
       ""},
      {"q\n", "", ""},
      {"Q\n", "", ""},
  });
}

TEST(Rotctld, ExtendedReplies) {
  CheckCases({
      {"+p\n", "get_pos:\nAzimuth: 123.40\nElevation: 0.00\nRPRT 0\n", ""},
      {";p\n", "get_pos:;Azimuth: 123.40;Elevation: 0.00;RPRT 0\n", ""},
      {"|\\get_pos\n", "get_pos:|Azimuth: 123.40|Elevation: 0.00|RPRT 0\n", ""},
      {",p\n", "get_pos:,Azimuth: 123.40,Elevation: 0.00,RPRT 0\n", ""},
      {"+P 10 0\n", "set_pos: 10 0\nRPRT 0\n", "set 10"},
      {";\\set_pos 10 0\n", "set_pos: 10 0;RPRT 0\n", "set 10"},
      // The arguments as they came.
      {"+P 123,45 10,00\n", "set_pos: 123,45 10,00\nRPRT 0\n", "set 123.45"},
      {"+P 500 0\n", "set_pos: 500 0\nRPRT -1\n", ""},
      {"+S\n", "stop:\nRPRT 0\n", "stop"},
      {"+R 1\n", "reset: 1\nRPRT 0\n", "stop"},
      {"+K\n", "park:\nRPRT 0\n", "park"},
      {"+M 8 -1\n", "move: 8 -1\nRPRT 0\n", "left"},
      {";M 2 0\n", "move: 2 0;RPRT -1\n", ""},
      {"+_\n", "get_info:\nInfo: Kestrava 2.5 vom BuildDate\nRPRT 0\n", ""},
      {"+s\n", "get_status:\nStatus flags: \nRPRT 0\n", ""},
      {"+\\dump_state\n",
       "dump_state:\nrotctld Protocol Ver: 1\nRotor Model: 1\nMinimum Azimuth: -90.000000\n"
       "Maximum Azimuth: 450.000000\nMinimum Elevation: 0.000000\nMaximum Elevation: 90.000000\n"
       "South Zero: 0\nrot_type=Az\ndone\nRPRT 0\n",
       ""},
      {";\\dump_state\n",
       "dump_state:;rotctld Protocol Ver: 1;Rotor Model: 1;Minimum Azimuth: -90.000000;"
       "Maximum Azimuth: 450.000000;Minimum Elevation: 0.000000;Maximum Elevation: 90.000000;"
       "South Zero: 0;rot_type=Az;done;RPRT 0\n",
       ""},
      {"+q\n", "", ""},
  });
}

TEST(Rotctld, NumbersAndBadArguments) {
  CheckCases({
      // Numbers as the clients' C libraries read them, a comma as the point.
      {"P 123,45 10,00\n", "RPRT 0\n", "set 123.45"},
      {"P 1e2 +10\n", "RPRT 0\n", "set 100"},
      {"P .5 -3\n", "RPRT 0\n", "set 0.5"},
      {"P 0x10 0\n", "RPRT 0\n", "set 16"},
      {"P -90 0\n", "RPRT 0\n", "set -90"},
      {"P 450 nan\n", "RPRT 0\n", "set 450"},  // the elevation is not used
      // Outside the range, not finite, not a number: nothing is set.
      {"P 450.01 0\n", "RPRT -1\n", ""},
      {"P -90.5 0\n", "RPRT -1\n", ""},
      {"P nan 0\n", "RPRT -1\n", ""},
      {"P -inf 0\n", "RPRT -1\n", ""},
      {"P 1e400 0\n", "RPRT -1\n", ""},
      {"P abc 0\n", "RPRT -1\n", ""},
      {"P 10x 0\n", "RPRT -1\n", ""},
      {"P 10,5,3 0\n", "RPRT -1\n", ""},
      {"P 10 x\n", "RPRT -1\n", ""},
      // Up and down, unknown directions, a speed that is no number.
      {"M 2 50\n", "RPRT -1\n", ""},
      {"M 4 50\n", "RPRT -1\n", ""},
      {"M UP 50\n", "RPRT -1\n", ""},
      {"M left 50\n", "RPRT -1\n", ""},
      {"M 99 50\n", "RPRT -1\n", ""},
      {"M 8 x\n", "RPRT -1\n", ""},
      {"R x\n", "RPRT -1\n", ""},
  });
}

TEST(Rotctld, UnknownCommandsAnswerOncePerLine) {
  CheckCases({
      {"x\n", "RPRT -11\n", ""},
      {"X 1 2\n", "RPRT -11\n", ""},
      {"\\foo\n", "RPRT -11\n", ""},
      {"+x\n", "RPRT -11\n", ""},
      {"+\n", "RPRT -11\n", ""},
      {"pp\n", "RPRT -11\n", ""},
      {"\\P 1 0\n", "RPRT -11\n", ""},
      {"\\quit\n", "RPRT -11\n", ""},
      {"\\set_conf a b\np\n", "RPRT -11\n123.40\n0.00\n", ""},
  });
}

TEST(Rotctld, StreamOfCommands) {
  CheckCases({
      // Pipelined on one line, answered in order.
      {"P 10 0 p S\n", "RPRT 0\n123.40\n0.00\nRPRT 0\n", "set 10, stop"},
      {"P 10 0\r\np\r\n", "RPRT 0\n123.40\n0.00\n", "set 10"},
      {"\r\n\r\n\t p \n\n", "123.40\n0.00\n", ""},
      {"P\t30\t0\n", "RPRT 0\n", "set 30"},
      // Arguments may follow on later lines.
      {"P\n10\n\n0\n", "RPRT 0\n", "set 10"},
      // Comments.
      {"p # P 5 0\np\n", "123.40\n0.00\n123.40\n0.00\n", ""},
      {"# P 5 0\n", "", ""},
      {"p#x\n", "123.40\n0.00\n", ""},
      {"P 10 # why\n0\n", "RPRT 0\n", "set 10"},
      // Case matters.
      {"k\n", "RPRT -11\n", ""},
      // Nothing after q runs.
      {"p q P 1 0\n", "123.40\n0.00\n", ""},
      // CQRLog: commands 100 ms apart, each followed by an empty line.
      {"P 123 0\n\nS\n\nM 8 -1\n\n", "RPRT 0\nRPRT 0\nRPRT 0\n", "set 123, stop, left"},
      // A command left incomplete when the peer stops sending does not run.
      {"P 10\n", "", ""},
  });
}

TEST(Rotctld, DumpCaps) {
  for (const char* cmd : {"1\n", "\\dump_caps\n", "+1\n", ";\\dump_caps\n"}) {
    SCOPED_TRACE(cmd);
    FakeRotator rotator;
    const std::string reply = Converse(rotator, cmd).replies;
    const bool extended = cmd[0] == '+' || cmd[0] == ';';
    const std::string head =
        extended ? std::string("dump_caps:") + (cmd[0] == '+' ? '\n' : ';') : "";
    EXPECT_TRUE(reply.starts_with(head + "Caps dump for model:\t1\n")) << reply;
    for (const char* line :
         {"\nModel name:\t\tKestrava\n", "\nBackend version:\t2.5 vom BuildDate\n",
          "\nRot type:\t\tAz\n", "\nMin Azimuth:\t\t-90.00\n", "\nMax Azimuth:\t\t450.00\n",
          "\nMax Elevation:\t\t90.00\n", "\nCan set Position:\tY\n", "\nCan Park:\t\tY\n"})
      EXPECT_NE(reply.find(line), std::string::npos) << line;
    EXPECT_TRUE(reply.ends_with("\tY\nRPRT 0\n"));
  }
}

TEST(Rotctld, RotatorResults) {
  struct ResultCase {
    const char* input;
    Position position;
    Motion motion;
    Code code;  // of SetPosition and Move
    const char* reply;
  };
  const Position ok{7.2249, Code::kOk};
  const Motion idle;
  const ResultCase cases[] = {
      {"p\n", {-60, Code::kOk}, idle, Code::kOk, "-60.00\n0.00\n"},
      {"p\n", {400.005, Code::kOk}, idle, Code::kOk, "400.00\n0.00\n"},
      {"p\n", ok, idle, Code::kOk, "7.22\n0.00\n"},
      {"p\n", {0, Code::kIo}, idle, Code::kOk, "RPRT -6\n"},
      {"p\n", {kNaN, Code::kOk}, idle, Code::kOk, "RPRT -6\n"},
      {"p\n", {kInf, Code::kOk}, idle, Code::kOk, "RPRT -6\n"},
      {"+p\n", {0, Code::kIo}, idle, Code::kOk, "get_pos:\nRPRT -6\n"},
      {";p\n", {kNaN, Code::kOk}, idle, Code::kOk, "get_pos:;RPRT -6\n"},
      {"M 8 0\n", ok, idle, Code::kInvalid, "RPRT -1\n"},
      {"M 16 0\n", ok, idle, Code::kIo, "RPRT -6\n"},
      {"+M 16 0\n", ok, idle, Code::kIo, "move: 16 0\nRPRT -6\n"},
      {"P 10 0\n", ok, idle, Code::kIo, "RPRT -6\n"},
      {"s\n", ok, {true, Turn::kLeft}, Code::kOk, "MOVING MOVING_AZ MOVING_LEFT \n"},
      {"s\n", ok, {true, Turn::kRight}, Code::kOk, "MOVING MOVING_AZ MOVING_RIGHT \n"},
      {"+s\n",
       ok,
       {true, Turn::kRight},
       Code::kOk,
       "get_status:\nStatus flags: MOVING MOVING_AZ MOVING_RIGHT \nRPRT 0\n"},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.input);
    FakeRotator rotator;
    rotator.position = c.position;
    rotator.motion = c.motion;
    rotator.set_code = rotator.move_code = c.code;
    EXPECT_EQ(Converse(rotator, c.input).replies, c.reply);
  }
}

TEST(Rotctld, AnyChunkingGivesTheSameReplies) {
  const std::string input =
      "\\dump_state\nP 180.00 45.00\np\r\n+p\n;P 123,4 10 # tracker\nM\n8 -1\n\nx y z\nS\n_\n";
  FakeRotator whole_rotator;
  const Talk whole = Converse(whole_rotator, input);
  ASSERT_NE(whole.replies.find("RPRT -11\nRPRT 0\nKestrava"), std::string::npos);
  for (size_t size : {1, 2, 7}) {
    SCOPED_TRACE(size);
    std::vector<std::string> chunks;
    for (size_t i = 0; i < input.size(); i += size) chunks.push_back(input.substr(i, size));
    FakeRotator rotator;
    EXPECT_EQ(Converse(rotator, chunks).replies, whole.replies);
    EXPECT_EQ(rotator.calls, whole_rotator.calls);
  }
}

TEST(Rotctld, CommandsRunOnlyOnceTheirLineHasEnded) {
  FakeRotator rotator;
  Parser parser;
  EXPECT_EQ(parser.Feed("P 10 0"), Parser::Verdict::kOpen);
  EXPECT_FALSE(parser.Next());  // "0" may go on: "0.5"
  parser.Feed(".5\np");
  std::optional<Command> cmd = parser.Next();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"10", "0.5"}));
  EXPECT_FALSE(parser.Next());
  // A last line without line feed counts once the peer has finished.
  parser.Finish();
  cmd = parser.Next();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->verb, Verb::kGetPosition);
  EXPECT_FALSE(parser.Next());
}

TEST(Rotctld, HttpRequestClosesBeforeAnythingRuns) {
  const std::vector<std::vector<std::string>> requests = {
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1:4533\r\nContent-Type: text/plain\r\n"
       "Content-Length: 8\r\n\r\nP 100 0\n"},
      {"GET /x?P=1 HTTP/1.0\n"},
      {"OPTIONS * HTTP/1.1\r\n"},
      {"PO", "ST / HT", "TP/1.1\r", "\nP 100 0\n"},
      {"\r\n", "POST / HTTP/1.1\r\n\r\nP 100 0\n"},
      {"POST / HTTP/1.1"},  // then the peer stops sending
  };
  for (const auto& chunks : requests) {
    SCOPED_TRACE(chunks.front());
    FakeRotator rotator;
    const Talk t = Converse(rotator, chunks);
    EXPECT_EQ(t.verdict, Parser::Verdict::kHttpRequest);
    EXPECT_EQ(t.replies, "");
    EXPECT_EQ(Calls(rotator), "");
  }
  // Only the first line counts; elsewhere such words are unknown commands.
  CheckCases({{"P 1 0\nPOST / HTTP/1.1\n", "RPRT 0\nRPRT -11\n", "set 1"}});
}

TEST(Rotctld, LineOverOneKibCloses) {
  {
    // 1024 bytes and the line feed: a line like any other.
    FakeRotator rotator;
    const Talk t = Converse(rotator, "S" + std::string(1023, ' ') + "\np\n");
    EXPECT_EQ(t.verdict, Parser::Verdict::kOpen);
    EXPECT_EQ(t.replies, "RPRT 0\n123.40\n0.00\n");
  }
  // One more byte, whether or not its line feed ever comes, and however the
  // bytes arrive: the lines before still run, that line does not.
  for (const std::vector<std::string>& chunks :
       {std::vector<std::string>{"p\nS" + std::string(1024, ' ') + "\np\n"},
        std::vector<std::string>{"p\n", "S", std::string(1000, ' '), std::string(24, '\t'), "\r"},
        std::vector<std::string>{"p\n" + std::string(100000, 'x')}}) {
    FakeRotator rotator;
    const Talk t = Converse(rotator, chunks, false);
    EXPECT_EQ(t.verdict, Parser::Verdict::kLineTooLong);
    EXPECT_EQ(t.replies, "123.40\n0.00\n");
    EXPECT_EQ(Calls(rotator), "");
  }
}

}  // namespace
}  // namespace kestrava::rotctld
