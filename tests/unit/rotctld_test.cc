// The rotctld protocol from the byte stream: what each command asks of the
// rotator core, and the exact replies to what the core answers (plain and
// extended), the numbers it takes, and the lines that close the connection.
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
constexpr const char* kVersion = "2.5 vom BuildDate";

// Stands in for the core and the session between RequestOf and ReplyTo: records
// what each command asks and answers as configured.
struct FakeCore {
  double azimuth = 123.4;
  Code position_code = Code::kOk;
  Motion motion;
  Code set_code = Code::kOk;
  Code move_code = Code::kOk;
  std::vector<std::string> asked;

  Result Perform(const Request& request) {
    Result r;
    switch (request.op) {
      case Request::Op::kNothing:
        r.code = request.refused;
        break;
      case Request::Op::kSetPosition:
        asked.push_back(fmt::format("set {}", request.azimuth));
        r.code = set_code;
        break;
      case Request::Op::kGetPosition:
        asked.push_back("pos");
        r.code = position_code;
        r.azimuth = azimuth;
        break;
      case Request::Op::kStop:
        asked.push_back("stop");
        break;
      case Request::Op::kPark:
        asked.push_back("park");
        break;
      case Request::Op::kMove:
        asked.push_back(
            fmt::format("{} {}", request.turn == Turn::kLeft ? "left" : "right", request.duty));
        r.code = move_code;
        break;
      case Request::Op::kGetStatus:
        asked.push_back("status");
        r.motion = motion;
        break;
    }
    return r;
  }
};

struct Talk {
  std::string replies;
  bool closed = false;  // by q or Q
  Parser::Verdict verdict = Parser::Verdict::kOpen;
};

// Feeds the chunks as a connection would receive them, runs each command as
// soon as it is whole, then ends the input.
Talk Converse(FakeCore& core, const std::vector<std::string>& chunks, bool finish = true) {
  Parser parser;
  Talk t;
  auto drain = [&] {
    while (!t.closed) {
      std::optional<Command> cmd = parser.Next();
      if (!cmd) return;
      Reply r = ReplyTo(*cmd, core.Perform(RequestOf(*cmd)), kVersion);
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

Talk Converse(FakeCore& core, const std::string& input) {
  return Converse(core, std::vector<std::string>{input});
}

std::string Calls(const FakeCore& core) {
  return fmt::format("{}", fmt::join(core.asked, ", "));
}

struct Case {
  const char* input;
  const char* reply;
  const char* calls;
};

void CheckCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FakeCore core;
    Talk t = Converse(core, c.input);
    EXPECT_EQ(t.replies, c.reply);
    EXPECT_EQ(Calls(core), c.calls);
    EXPECT_EQ(t.verdict, Parser::Verdict::kOpen);
  }
}

TEST(Rotctld, RepliesOfEachCommand) {
  CheckCases({
      {"p\n", "123.40\n0.00\n", "pos"},
      {"\\get_pos\n", "123.40\n0.00\n", "pos"},
      {"P 10 0\n", "RPRT 0\n", "set 10"},
      {"\\set_pos 10 0\n", "RPRT 0\n", "set 10"},
      {"S\n", "RPRT 0\n", "stop"},
      {"\\stop\n", "RPRT 0\n", "stop"},
      {"R 0\n", "RPRT 0\n", "stop"},
      {"\\reset 1\n", "RPRT 0\n", "stop"},
      {"K\n", "RPRT 0\n", "park"},
      {"\\park\n", "RPRT 0\n", "park"},
      {"M 8 50\n", "RPRT 0\n", "left 50"},
      {"M CCW -1\n", "RPRT 0\n", "left 100"},
      {"\\move LEFT 0\n", "RPRT 0\n", "left 30"},
      {"M 16 50\n", "RPRT 0\n", "right 50"},
      {"M CW 1\n", "RPRT 0\n", "right 30"},
      {"M RIGHT 1\n", "RPRT 0\n", "right 30"},
      {"_\n", "Kestrava 2.5 vom BuildDate\n", ""},
      {"\\get_info\n", "Kestrava 2.5 vom BuildDate\n", ""},
      {"s\n", "\n", "status"},
      {"\\get_status\n", "\n", "status"},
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
      {"+p\n", "get_pos:\nAzimuth: 123.40\nElevation: 0.00\nRPRT 0\n", "pos"},
      {";p\n", "get_pos:;Azimuth: 123.40;Elevation: 0.00;RPRT 0\n", "pos"},
      {"|\\get_pos\n", "get_pos:|Azimuth: 123.40|Elevation: 0.00|RPRT 0\n", "pos"},
      {",p\n", "get_pos:,Azimuth: 123.40,Elevation: 0.00,RPRT 0\n", "pos"},
      {"+P 10 0\n", "set_pos: 10 0\nRPRT 0\n", "set 10"},
      {";\\set_pos 10 0\n", "set_pos: 10 0;RPRT 0\n", "set 10"},
      // The arguments as they came.
      {"+P 123,45 10,00\n", "set_pos: 123,45 10,00\nRPRT 0\n", "set 123.45"},
      {"+P 500 0\n", "set_pos: 500 0\nRPRT -1\n", ""},
      {"+S\n", "stop:\nRPRT 0\n", "stop"},
      {"+R 1\n", "reset: 1\nRPRT 0\n", "stop"},
      {"+K\n", "park:\nRPRT 0\n", "park"},
      {"+M 8 -1\n", "move: 8 -1\nRPRT 0\n", "left 100"},
      {";M 2 0\n", "move: 2 0;RPRT -1\n", ""},
      {"+_\n", "get_info:\nInfo: Kestrava 2.5 vom BuildDate\nRPRT 0\n", ""},
      {"+s\n", "get_status:\nStatus flags: \nRPRT 0\n", "status"},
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
      {"P -.5 3\n", "RPRT 0\n", "set -0.5"},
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
      // The elevation must lie within the 0…90 that \\dump_state gives.
      {"P 10 90\n", "RPRT 0\n", "set 10"},
      {"P 10 -0\n", "RPRT 0\n", "set 10"},
      {"P .5 -3\n", "RPRT -1\n", ""},
      {"P 10 -0.01\n", "RPRT -1\n", ""},
      {"P 10 90.01\n", "RPRT -1\n", ""},
      {"P 10 100\n", "RPRT -1\n", ""},
      {"P 10 -inf\n", "RPRT -1\n", ""},
      {"+P 10 -5\n", "set_pos: 10 -5\nRPRT -1\n", ""},
      // Up and down, unknown directions, a speed that is no number.
      {"M 2 50\n", "RPRT -1\n", ""},
      {"M 4 50\n", "RPRT -1\n", ""},
      {"M UP 50\n", "RPRT -1\n", ""},
      {"M left 50\n", "RPRT -1\n", ""},
      {"M 99 50\n", "RPRT -1\n", ""},
      {"M 8 x\n", "RPRT -1\n", ""},
      {"M 8 nan\n", "RPRT -1\n", ""},
      {"M 8 inf\n", "RPRT -1\n", ""},
      {"R x\n", "RPRT -1\n", ""},
  });
}

// Hamlib's speed (1…100, -1 for the default) as the nearest duty the motor
// runs at; half-way takes the slower one.
TEST(Rotctld, SpeedOfAManualMotion) {
  CheckCases({
      {"M 8 -1\n", "RPRT 0\n", "left 100"},
      {"M 8 1\n", "RPRT 0\n", "left 30"},
      {"M 8 40\n", "RPRT 0\n", "left 30"},
      {"M 8 40.5\n", "RPRT 0\n", "left 50"},
      {"M 8 60\n", "RPRT 0\n", "left 50"},
      {"M 8 61\n", "RPRT 0\n", "left 70"},
      {"M 16 85\n", "RPRT 0\n", "right 70"},
      {"M 16 86\n", "RPRT 0\n", "right 100"},
      {"M 16 100\n", "RPRT 0\n", "right 100"},
      // Outside 1…100 the reference passes the number on: the nearest end.
      {"M 16 0\n", "RPRT 0\n", "right 30"},
      {"M 16 -2\n", "RPRT 0\n", "right 30"},
      {"M 16 500\n", "RPRT 0\n", "right 100"},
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
      {"\\set_conf a b\np\n", "RPRT -11\n123.40\n0.00\n", "pos"},
  });
}

TEST(Rotctld, StreamOfCommands) {
  CheckCases({
      // Pipelined on one line, answered in order.
      {"P 10 0 p S\n", "RPRT 0\n123.40\n0.00\nRPRT 0\n", "set 10, pos, stop"},
      {"P 10 0\r\np\r\n", "RPRT 0\n123.40\n0.00\n", "set 10, pos"},
      {"\r\n\r\n\t p \n\n", "123.40\n0.00\n", "pos"},
      {"P\t30\t0\n", "RPRT 0\n", "set 30"},
      // Arguments may follow on later lines.
      {"P\n10\n\n0\n", "RPRT 0\n", "set 10"},
      // Comments.
      {"p # P 5 0\np\n", "123.40\n0.00\n123.40\n0.00\n", "pos, pos"},
      {"# P 5 0\n", "", ""},
      {"p#x\n", "123.40\n0.00\n", "pos"},
      {"P 10 # why\n0\n", "RPRT 0\n", "set 10"},
      // Case matters.
      {"k\n", "RPRT -11\n", ""},
      // Nothing after q runs.
      {"p q P 1 0\n", "123.40\n0.00\n", "pos"},
      // CQRLog: commands 100 ms apart, each followed by an empty line.
      {"P 123 0\n\nS\n\nM 8 -1\n\n", "RPRT 0\nRPRT 0\nRPRT 0\n", "set 123, stop, left 100"},
      // A command left incomplete when the peer stops sending does not run.
      {"P 10\n", "", ""},
  });
}

// Words after a whole command that name no command are arguments too many:
// passed over, so that each line the client sends gets one reply, as
// Hamlib's rotctld gives it. A word that names a command still runs.
TEST(Rotctld, ArgumentsTooManyGetNoReplyOfTheirOwn) {
  CheckCases({
      {"P 10 20 30\n", "RPRT 0\n", "set 10"},
      {"P 10 20 30 40 50\np\n", "RPRT 0\n123.40\n0.00\n", "set 10, pos"},
      {"S now\n", "RPRT 0\n", "stop"},
      {"+\\stop please\n", "stop:\nRPRT 0\n", "stop"},
      {"p 5\n", "123.40\n0.00\n", "pos"},
      {"M 8 50 -3\n", "RPRT 0\n", "left 50"},
      {"P 10 20 -5 p\n", "RPRT 0\n123.40\n0.00\n", "set 10, pos"},
      // Arguments on a later line belong to their command; the next line
      // starts afresh, and an unknown word there is an unknown command.
      {"P\n10 20 30\nfoo\n", "RPRT 0\nRPRT -11\n", "set 10"},
      {"P 10 20\n30\n", "RPRT 0\nRPRT -11\n", "set 10"},
  });
}

// The elevation reaches the core as sent, for the prediction of a pass.
TEST(Rotctld, SetPositionCarriesTheElevation) {
  struct ElCase {
    const char* input;
    double elevation;
  } cases[] = {{"P 10 0\n", 0}, {"P 10 45.5\n", 45.5}, {"P 10 90\n", 90}, {"P 10 nan\n", 0}};
  for (const ElCase& c : cases) {
    SCOPED_TRACE(c.input);
    Parser parser;
    parser.Feed(c.input);
    const std::optional<Command> cmd = parser.Next();
    ASSERT_TRUE(cmd);
    const Request request = RequestOf(*cmd);
    EXPECT_EQ(request.op, Request::Op::kSetPosition);
    EXPECT_EQ(request.elevation, c.elevation);
  }
}

// A carriage return ends a command as a line feed does ("hello\r" is what
// rotctl's raw w sends); the reply comes before anything else arrives.
TEST(Rotctld, EachLineEndEndsACommand) {
  struct EndCase {
    std::vector<std::string> chunks;
    const char* reply;
    const char* calls;
  } cases[] = {
      {{"hello\r"}, "RPRT -11\n", ""},
      {{"p\r"}, "123.40\n0.00\n", "pos"},
      {{"p\rS\r"}, "123.40\n0.00\nRPRT 0\n", "pos, stop"},
      {{"p\r\nS\n"}, "123.40\n0.00\nRPRT 0\n", "pos, stop"},
      {{"p\n\rS\r\r"}, "123.40\n0.00\nRPRT 0\n", "pos, stop"},
      {{"P 10 0\r", "\np\r"}, "RPRT 0\n123.40\n0.00\n", "set 10, pos"},
      // An unknown command takes the rest of its own line only.
      {{"x 1\rp\r"}, "RPRT -11\n123.40\n0.00\n", "pos"},
      // A comment ends at a carriage return too.
      {{"# P 5 0\rp\r"}, "123.40\n0.00\n", "pos"},
      // Nothing is answered before its line has ended.
      {{"p"}, "", ""},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.chunks.front());
    FakeCore core;
    const Talk t = Converse(core, c.chunks, false);
    EXPECT_EQ(t.replies, c.reply);
    EXPECT_EQ(Calls(core), c.calls);
  }
}

// Bytes that cannot begin a command are skipped up to one that can; a NUL
// byte is never a command (\\dump_state has no letter of its own).
TEST(Rotctld, BytesBeforeACommandAreSkipped) {
  using std::string_literals::operator""s;
  const std::vector<Case> cases = {
      {"\xff\xfe p\n", "123.40\n0.00\n", "pos"},
      {"\xef\xbb\xbfp\n", "123.40\n0.00\n", "pos"},
      {"\x1b\x1b\tS\n", "RPRT 0\n", "stop"},
      {"\x7f+p\n", "get_pos:\nAzimuth: 123.40\nElevation: 0.00\nRPRT 0\n", "pos"},
      {"-- P 10 0\n", "RPRT 0\n", "set 10"},
      {"\xc3\xa4\n", "", ""},
      // Arguments are taken as they come: a bad one is refused.
      {"P \x01 0\n", "RPRT -1\n", ""},
  };
  CheckCases(cases);
  // With the NUL byte itself, which a C string cannot hold.
  for (const std::string& input : {"\0p\n"s, "\0\n"s, "\0\0\0\n"s, "\0\0 \0\r\n"s, "+\0\n"s}) {
    SCOPED_TRACE(testing::PrintToString(input));
    FakeCore core;
    const Talk t = Converse(core, input);
    const bool has_p = input.find('p') != std::string::npos;
    const bool prefixed = input[0] == '+';
    EXPECT_EQ(t.replies, has_p ? "123.40\n0.00\n" : prefixed ? "RPRT -11\n" : "");
    EXPECT_EQ(Calls(core), has_p ? "pos" : "");
  }
}

TEST(Rotctld, DumpCaps) {
  for (const char* cmd : {"1\n", "\\dump_caps\n", "+1\n", ";\\dump_caps\n"}) {
    SCOPED_TRACE(cmd);
    FakeCore core;
    const std::string reply = Converse(core, cmd).replies;
    const bool extended = cmd[0] == '+' || cmd[0] == ';';
    const std::string head =
        extended ? std::string("dump_caps:") + (cmd[0] == '+' ? '\n' : ';') : "";
    EXPECT_TRUE(reply.starts_with(head + "Caps dump for model:\t2\n")) << reply;
    for (const char* line :
         {"\nModel name:\t\tKestrava\n", "\nBackend version:\t2.5 vom BuildDate\n",
          "\nRot type:\t\tAzimuth\n", "\nMin Azimuth:\t\t-90.00\n", "\nMax Azimuth:\t\t450.00\n",
          "\nMax Elevation:\t\t90.00\n", "\nCan set Position:\tY\n", "\nCan Park:\t\tY\n"})
      EXPECT_NE(reply.find(line), std::string::npos) << line;
    EXPECT_TRUE(reply.ends_with("\tY\nRPRT 0\n"));
  }
}

TEST(Rotctld, RepliesToTheCoresResults) {
  struct ResultCase {
    const char* input;
    double azimuth;
    Code position_code;
    Motion motion;
    Code code;  // of the target and of the manual motion
    const char* reply;
  };
  const Motion idle;
  const ResultCase cases[] = {
      {"p\n", -60, Code::kOk, idle, Code::kOk, "-60.00\n0.00\n"},
      {"p\n", 400.005, Code::kOk, idle, Code::kOk, "400.00\n0.00\n"},
      {"p\n", 7.2249, Code::kOk, idle, Code::kOk, "7.22\n0.00\n"},
      {"p\n", 0, Code::kIo, idle, Code::kOk, "RPRT -6\n"},
      {"p\n", kNaN, Code::kOk, idle, Code::kOk, "RPRT -6\n"},
      {"p\n", kInf, Code::kOk, idle, Code::kOk, "RPRT -6\n"},
      {"+p\n", 0, Code::kIo, idle, Code::kOk, "get_pos:\nRPRT -6\n"},
      {";p\n", kNaN, Code::kOk, idle, Code::kOk, "get_pos:;RPRT -6\n"},
      {"M 8 0\n", 7.2249, Code::kOk, idle, Code::kInvalid, "RPRT -1\n"},
      {"M 16 0\n", 7.2249, Code::kOk, idle, Code::kIo, "RPRT -6\n"},
      {"+M 16 0\n", 7.2249, Code::kOk, idle, Code::kIo, "move: 16 0\nRPRT -6\n"},
      {"P 10 0\n", 7.2249, Code::kOk, idle, Code::kIo, "RPRT -6\n"},
      {";P 10 0\n", 7.2249, Code::kOk, idle, Code::kInvalid, "set_pos: 10 0;RPRT -1\n"},
      {"s\n", 7.2249, Code::kOk, {true, Turn::kLeft}, Code::kOk, "MOVING MOVING_AZ MOVING_LEFT \n"},
      {"s\n",
       7.2249,
       Code::kOk,
       {true, Turn::kRight},
       Code::kOk,
       "MOVING MOVING_AZ MOVING_RIGHT \n"},
      {"+s\n",
       7.2249,
       Code::kOk,
       {true, Turn::kRight},
       Code::kOk,
       "get_status:\nStatus flags: MOVING MOVING_AZ MOVING_RIGHT \nRPRT 0\n"},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.input);
    FakeCore core;
    core.azimuth = c.azimuth;
    core.position_code = c.position_code;
    core.motion = c.motion;
    core.set_code = core.move_code = c.code;
    EXPECT_EQ(Converse(core, c.input).replies, c.reply);
  }
}

TEST(Rotctld, AnyChunkingGivesTheSameReplies) {
  const std::string input =
      "\\dump_state\nP 180.00 45.00\np\r\n+p\n;P 123,4 10 # tracker\nM\n8 -1\n\nx y z\nS\n_\n";
  FakeCore whole_core;
  const Talk whole = Converse(whole_core, input);
  ASSERT_NE(whole.replies.find("RPRT -11\nRPRT 0\nKestrava"), std::string::npos);
  for (size_t size : {1, 2, 7}) {
    SCOPED_TRACE(size);
    std::vector<std::string> chunks;
    for (size_t i = 0; i < input.size(); i += size) chunks.push_back(input.substr(i, size));
    FakeCore core;
    EXPECT_EQ(Converse(core, chunks).replies, whole.replies);
    EXPECT_EQ(core.asked, whole_core.asked);
  }
}

TEST(Rotctld, CommandsRunOnlyOnceTheirLineHasEnded) {
  FakeCore core;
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
    FakeCore core;
    const Talk t = Converse(core, chunks);
    EXPECT_EQ(t.verdict, Parser::Verdict::kHttpRequest);
    EXPECT_EQ(t.replies, "");
    EXPECT_EQ(Calls(core), "");
  }
  // Only the first line counts; elsewhere such words are unknown commands.
  CheckCases({{"P 1 0\nPOST / HTTP/1.1\n", "RPRT 0\nRPRT -11\n", "set 1"}});
}

TEST(Rotctld, LineOverOneKibCloses) {
  {
    // 1024 bytes and the line feed: a line like any other.
    FakeCore core;
    const Talk t = Converse(core, "S" + std::string(1023, ' ') + "\np\n");
    EXPECT_EQ(t.verdict, Parser::Verdict::kOpen);
    EXPECT_EQ(t.replies, "RPRT 0\n123.40\n0.00\n");
  }
  // One more byte, whether or not its line feed ever comes, and however the
  // bytes arrive: the lines before still run, that line does not.
  for (const std::vector<std::string>& chunks :
       {std::vector<std::string>{"p\nS" + std::string(1024, ' ') + "\np\n"},
        std::vector<std::string>{"p\n", "S", std::string(1000, ' '), std::string(24, '\t'), "\r"},
        std::vector<std::string>{"p\n" + std::string(100000, 'x')}}) {
    FakeCore core;
    const Talk t = Converse(core, chunks, false);
    EXPECT_EQ(t.verdict, Parser::Verdict::kLineTooLong);
    EXPECT_EQ(t.replies, "123.40\n0.00\n");
    EXPECT_EQ(Calls(core), "pos");
  }
}

}  // namespace
}  // namespace kestrava::rotctld
