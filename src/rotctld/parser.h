// The byte stream of one rotctld connection, turned into commands. No I/O:
// the transport feeds what it read and takes the commands out in order.
//
// Input is a stream of tokens separated by blanks, tabs, carriage returns and
// line feeds: a one-letter command or "\long_name", then as many arguments as
// that command takes, which may follow on later lines. A carriage return, a
// line feed or both end a line. Bytes that cannot begin a command (anything
// but a letter, a digit, "\\", "_" or a prefix) are skipped up to one that
// can, so a NUL byte is never a command. "#" starts a comment to the line
// end. Words after a whole command on its line that name no command are
// arguments too many and are passed over, so a line gets one reply. A
// command may carry one prefix character that asks for
// the extended reply: "+" (records on lines of their own) or ";", "|", ","
// (records separated by that character).
//
// Only whole lines are taken apart, so a line's length is known before any
// of it runs: a line longer than 1 KiB closes the connection, and so does a
// first line that reads like an HTTP request. A browser can be made to POST
// to this port by any web page, and the body of such a request would
// otherwise be taken for commands; the request line always comes first.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrava::rotctld {

enum class Verb {
  kSetPosition,  // P, \set_pos az el
  kGetPosition,  // p, \get_pos
  kStop,         // S, \stop
  kPark,         // K, \park
  kMove,         // M, \move dir speed
  kReset,        // R, \reset n
  kGetInfo,      // _, \get_info
  kGetStatus,    // s, \get_status
  kDumpState,    // \dump_state
  kDumpCaps,     // 1, \dump_caps
  kQuit,         // q, Q: the connection ends, no reply
  kUnknown,      // anything else; the rest of its line is dropped with it
};

struct Command {
  Verb verb = Verb::kUnknown;
  // 0 for the plain reply; otherwise the separator of the extended reply's
  // records ('\n' for the "+" prefix).
  char separator = 0;
  std::string name;               // the command as received, prefix removed
  std::vector<std::string> args;  // as received, commas included
};

// The command's long name as the extended reply shows it ("set_pos"); empty
// for kQuit and kUnknown.
std::string_view LongName(Verb verb);

class Parser {
 public:
  // Longest line, without its line feed, that a connection may send.
  static constexpr std::size_t kMaxLine = 1024;

  enum class Verdict {
    kOpen,         // go on reading
    kHttpRequest,  // the first line is an HTTP request line: close at once
    kLineTooLong,  // close: a line went past kMaxLine
  };

  // Takes received bytes. Once the verdict is not kOpen it stays so and
  // further bytes are ignored; commands of the lines before it remain
  // available from Next().
  Verdict Feed(std::string_view bytes);
  // The peer finished sending: a last line without line feed counts as a
  // whole line.
  Verdict Finish();

  // The next command whose arguments have all arrived, in the order sent.
  std::optional<Command> Next();

 private:
  struct Token {
    std::string text;
    bool ends_line = false;
  };
  void TakeLine();

  std::string partial_;  // the line under way, at most kMaxLine bytes
  std::deque<Token> tokens_;
  bool first_line_ = true;  // no line holding anything has come yet
  // The last command taken did not end its line: what follows on it is
  // another command or an argument too many.
  bool mid_line_ = false;
  bool finished_ = false;
  Verdict verdict_ = Verdict::kOpen;
};

}  // namespace kestrava::rotctld
