/*
 * Cuts a byte stream into lines, parses a line into a Command and formats the bytes that answer
 * it. Lines keeps an unfinished line between calls of Feed and queues the finished ones for Next,
 * while Read and Reply keep no state. The caller therefore has to hold the duty from a kSpeed
 * command and pass it to later calls of Read. A Command starts out as kUnknown, so a branch of
 * Read that finds no match just returns it.
 */
#include "gs232/protocol.h"

#include <fmt/format.h>

#include <cctype>

namespace kestrava::gs232 {
namespace {

constexpr std::string_view kUnknownReply = "?>\r\n";

bool Blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// One to three decimal digits, the whole of `s`.
std::optional<int> Digits(std::string_view s) {
  // The length limit keeps the value at 999 or less, so it cannot overflow; an empty argument, as
  // in a bare M, is refused here.
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

Command GoTo(int azimuth) {
  Command cmd;
  // Digits lets through up to 999, so the range is decided here: when Azimuth gives no value, the
  // default command goes back and is answered as unknown.
  const std::optional<double> az = station::Azimuth(azimuth);
  if (!az) return cmd;
  cmd.op = Command::Op::kAsk;
  cmd.request.op = station::Request::Op::kGoTo;
  cmd.request.azimuth = *az;
  return cmd;
}

Command Ask(station::Request::Op op) {
  Command cmd;
  cmd.op = Command::Op::kAsk;
  cmd.request.op = op;
  return cmd;
}

}  // namespace

void Lines::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      // In a CR LF pair the LF finds nothing collected and adds no second line.
      if (overlong_ || !partial_.empty()) lines_.push_back(Line{std::move(partial_), overlong_});
      partial_.clear();
      overlong_ = false;
      continue;
    }
    if (overlong_) continue;
    // A line of exactly 64 characters passes; the 65th marks it overlong and the rest is skipped
    // up to the terminator, which bounds the memory of an unfinished line.
    if (partial_.size() == kMaxLine) {
      overlong_ = true;
      continue;
    }
    partial_ += c;
  }
}

std::optional<Line> Lines::Next() {
  if (lines_.empty()) return std::nullopt;
  Line line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool IsHttpRequestLine(std::string_view line) {
  // METHOD SP target SP HTTP/
  std::size_t i = 0;
  while (i < line.size() && std::isupper(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0 || i >= line.size() || line[i] != ' ') return false;
  // For "POST / HTTP/1.1" i is 4 and space is 6, leaving "HTTP/1.1"; "M180" has already failed, as
  // a digit follows its capital.
  const std::size_t space = line.find(' ', i + 1);
  return space != std::string_view::npos && line.substr(space + 1).starts_with("HTTP/");
}

Command Read(const Line& line, int duty) {
  Command cmd;
  // Refused before trimming, as S followed by 64 blanks would otherwise pass as a stop.
  if (line.overlong) return cmd;
  std::string upper(Trim(line.text));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string_view s = upper;
  if (s.empty()) {
    cmd.op = Command::Op::kNothing;  // blanks alone
    return cmd;
  }
  const std::string_view rest = s.substr(1);
  switch (s[0]) {
    case 'C':
      if (rest.empty() || rest == "2") {
        cmd = Ask(station::Request::Op::kPosition);
        cmd.elevation = rest == "2";
      }
      return cmd;
    case 'S':
    case 'A':
      if (rest.empty()) cmd = Ask(station::Request::Op::kStop);
      return cmd;
    case 'E':
      if (rest.empty()) cmd.op = Command::Op::kNothing;
      return cmd;
    case 'R':
    case 'L':
      if (rest.empty()) {
        cmd = Ask(station::Request::Op::kManual);
        cmd.request.turn = s[0] == 'R' ? rotator::Turn::Right : rotator::Turn::Left;
        cmd.request.duty = duty;
      }
      return cmd;
    case 'X':
      if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '4') {
        static constexpr int kDuties[] = {30, 50, 70, 100};
        cmd.op = Command::Op::kSpeed;
        cmd.duty = kDuties[rest[0] - '1'];
      }
      return cmd;
    case 'O':
    case 'F':
      if (rest.empty()) {
        cmd = Ask(station::Request::Op::kCalibrate);
        cmd.request.end = s[0] == 'O' ? rotator::CalibrationEnd::Min : rotator::CalibrationEnd::Max;
      }
      return cmd;
    case 'M':
      if (const std::optional<int> az = Digits(rest)) return GoTo(*az);
      return cmd;
    case 'W': {
      std::size_t gap = 0;
      while (gap < rest.size() && !Blank(rest[gap])) ++gap;
      // For "W180 045" gap is 3, giving 180 and 45; for "W180" gap equals the size, the second
      // part is empty and the command stays unknown.
      const std::optional<int> az = Digits(rest.substr(0, gap));
      const std::optional<int> el = Digits(Trim(rest.substr(gap)));
      if (az && el && gap < rest.size() && *el <= 180) return GoTo(*az);
      return cmd;
    }
    default:
      return cmd;
  }
}

std::string Reply(const Command& cmd, const station::Result& result, Dialect dialect) {
  switch (cmd.op) {
    case Command::Op::kUnknown:
      return std::string(kUnknownReply);
    case Command::Op::kNothing:
    case Command::Op::kSpeed:
      return "";
    case Command::Op::kAsk:
      break;
  }
  if (cmd.request.op == station::Request::Op::kStop) return "";  // STOP is always taken
  if (result.outcome) return std::string(kUnknownReply);
  if (cmd.request.op != station::Request::Op::kPosition) return "";
  const std::optional<int> az = station::ShownAngle(result.angle);
  if (!az) return std::string(kUnknownReply);
  // Padding keeps three digits: 7 gives "AZ=007" in B and "+0007" in A.
  if (dialect == Dialect::kB) {
    return cmd.elevation ? fmt::format("AZ={:03d}  EL=000\r\n", *az)
                         : fmt::format("AZ={:03d}\r\n", *az);
  }
  return cmd.elevation ? fmt::format("+0{:03d}+0000\r\n", *az) : fmt::format("+0{:03d}\r\n", *az);
}

}  // namespace kestrava::gs232
