#include "rotctld/parser.h"

#include <array>

namespace kestrava::rotctld {
namespace {

struct Syntax {
  char letter;  // 0: only the long form
  std::string_view long_name;
  Verb verb;
  int args;
};

constexpr std::array kSpecs = {
    Syntax{'P', "set_pos", Verb::kSetPosition, 2},
    Syntax{'p', "get_pos", Verb::kGetPosition, 0},
    Syntax{'S', "stop", Verb::kStop, 0},
    Syntax{'K', "park", Verb::kPark, 0},
    Syntax{'M', "move", Verb::kMove, 2},
    Syntax{'R', "reset", Verb::kReset, 1},
    Syntax{'_', "get_info", Verb::kGetInfo, 0},
    Syntax{'s', "get_status", Verb::kGetStatus, 0},
    Syntax{0, "dump_state", Verb::kDumpState, 0},
    Syntax{'1', "dump_caps", Verb::kDumpCaps, 0},
    Syntax{'q', "", Verb::kQuit, 0},
    Syntax{'Q', "", Verb::kQuit, 0},
};

const Syntax* Find(std::string_view name) {
  for (const Syntax& s : kSpecs) {
    // A letter of 0 marks a command without one: a NUL byte is none.
    if (name.size() == 1 && s.letter != 0 && name[0] == s.letter) return &s;
    if (name.size() > 1 && name[0] == '\\' && !s.long_name.empty() && name.substr(1) == s.long_name)
      return &s;
  }
  return nullptr;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsPrefix(char c) {
  return c == '+' || c == ';' || c == '|' || c == ',';
}

// What a command may begin with: a letter or digit (the one-letter names),
// "\\" (a long name), "_" (get_info) or a prefix. Anything else before a
// command (a NUL, the bytes of a terminal's escape sequence, a stray
// byte-order mark) is skipped, as the reference skips it.
bool CanStartCommand(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\\' ||
         c == '_' || IsPrefix(c);
}

// The characters of an HTTP method name.
bool IsTokenChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// "POST / HTTP/1.1": a method, a target and an HTTP/1.x version.
bool IsHttpRequestLine(std::string_view line) {
  std::vector<std::string_view> w = Split(line);
  if (w.size() != 3) return false;
  for (char c : w[0])
    if (!IsTokenChar(c)) return false;
  std::string_view version = w[2];
  return version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] >= '0' &&
         version[7] <= '9';
}

}  // namespace

std::string_view LongName(Verb verb) {
  for (const Syntax& s : kSpecs)
    if (s.verb == verb) return s.long_name;
  return {};
}

Parser::Verdict Parser::Feed(std::string_view bytes) {
  while (verdict_ == Verdict::kOpen && !finished_ && !bytes.empty()) {
    // A carriage return, a line feed or both end a line: "\r\n" leaves an
    // empty line behind, which holds nothing.
    const size_t nl = bytes.find_first_of("\r\n");
    const std::string_view piece = bytes.substr(0, nl);
    // Checked before buffering, so a peer that never sends a line feed
    // costs at most kMaxLine bytes.
    if (partial_.size() + piece.size() > kMaxLine) {
      verdict_ = Verdict::kLineTooLong;
      partial_.clear();
      break;
    }
    partial_.append(piece);
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
    TakeLine();
  }
  return verdict_;
}

Parser::Verdict Parser::Finish() {
  if (verdict_ == Verdict::kOpen && !finished_ && !partial_.empty()) TakeLine();
  finished_ = true;
  return verdict_;
}

void Parser::TakeLine() {
  std::string line;
  line.swap(partial_);
  std::vector<std::string_view> words = Split(line);
  if (first_line_ && !words.empty()) {
    first_line_ = false;
    if (IsHttpRequestLine(line)) {
      verdict_ = Verdict::kHttpRequest;
      return;
    }
  }
  for (std::string_view w : words) {
    const size_t hash = w.find('#');
    const bool comment = hash != std::string_view::npos;
    if (comment) w = w.substr(0, hash);
    if (!w.empty()) tokens_.push_back(Token{std::string(w)});
    if (comment) break;
  }
  if (!tokens_.empty()) tokens_.back().ends_line = true;
}

std::optional<Command> Parser::Next() {
  Command cmd;
  const Syntax* known = nullptr;
  for (;;) {
    // Bytes that cannot begin a command are dropped up to one that can; a
    // word made only of them is no command at all.
    while (!tokens_.empty()) {
      std::string& text = tokens_.front().text;
      size_t skip = 0;
      while (skip < text.size() && !CanStartCommand(text[skip])) ++skip;
      if (skip < text.size()) {
        text.erase(0, skip);
        break;
      }
      if (tokens_.front().ends_line) mid_line_ = false;
      tokens_.pop_front();
    }
    if (tokens_.empty()) return std::nullopt;
    std::string_view head = tokens_.front().text;
    cmd.separator = 0;
    if (head.size() > 1 && IsPrefix(head[0])) {
      cmd.separator = head[0] == '+' ? '\n' : head[0];
      head.remove_prefix(1);
    }
    cmd.name = std::string(head);
    known = Find(head);
    if (known != nullptr || !mid_line_) break;
    // A word after a whole command on its line that names no command is
    // an argument too many ("P 10 20 30"): it is passed over, as the
    // reference passes it over, and the line has its one reply.
    if (tokens_.front().ends_line) mid_line_ = false;
    tokens_.pop_front();
  }
  if (known == nullptr) {
    // Its arguments cannot be told from the next command, so the rest of
    // the line goes with it: one reply for one line the peer sent.
    while (!tokens_.empty()) {
      const bool last = tokens_.front().ends_line;
      tokens_.pop_front();
      if (last) break;
    }
    return cmd;
  }
  if (tokens_.size() < static_cast<size_t>(1 + known->args)) return std::nullopt;
  cmd.verb = known->verb;
  bool ends_line = tokens_.front().ends_line;
  tokens_.pop_front();
  for (int i = 0; i < known->args; ++i) {
    ends_line = tokens_.front().ends_line;
    cmd.args.push_back(std::move(tokens_.front().text));
    tokens_.pop_front();
  }
  mid_line_ = !ends_line;
  return cmd;
}

}  // namespace kestrava::rotctld
