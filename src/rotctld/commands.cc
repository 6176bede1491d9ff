#include "rotctld/commands.h"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "rotctld/target.h"

namespace kestrava::rotctld {
namespace {

// A number the way the clients' C libraries read "%f": decimal with an
// optional sign and exponent ("1e2", "+10", ".5"), hexadecimal, "inf",
// "nan". A comma stands for the decimal point, as some clients in locales
// with a decimal comma send it. The whole argument must be the number.
std::optional<double> ReadNumber(std::string_view text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string s(text);
  for (char& c : s)
    if (c == ',') c = '.';
  if (s.empty() || !(s[0] == '+' || s[0] == '-' || s[0] == '.' ||
                     std::isalnum(static_cast<unsigned char>(s[0]))))
    return std::nullopt;  // strtod would skip leading white space
  char* end = nullptr;
  const double v = strtod_l(s.c_str(), &end, c_locale);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::optional<Turn> ReadDirection(std::string_view text) {
  if (text == "CCW" || text == "LEFT") return Turn::kLeft;
  if (text == "CW" || text == "RIGHT") return Turn::kRight;
  const std::optional<double> n = ReadNumber(text);
  if (n == 8.0) return Turn::kLeft;
  if (n == 16.0) return Turn::kRight;
  return std::nullopt;  // 2 and 4 (up and down) included: an azimuth rotator
}

std::string Fixed2(double v) {
  return fmt::format("{:.2f}", v);
}

std::string Rprt(Code code) {
  return fmt::format("RPRT {}", static_cast<int>(code));
}

// The lines of a plain reply, or the records of an extended one.
struct Records {
  std::vector<std::string> values;  // plain reply: one line each
  std::vector<std::string> labels;  // extended reply: "label: value"
  Code code = Code::kOk;
  bool plain_rprt = true;  // the plain reply is "RPRT n" (else its values)
  std::string block;       // a preformatted text that follows the records as it is
};

Request SetPositionRequest(const Command& cmd) {
  Request request;
  const std::optional<double> az = ReadNumber(cmd.args[0]);
  // The elevation turns nothing (this rotator turns in azimuth only), but
  // trackers send the satellite's, from which the core predicts where a
  // pass goes. It must be a number inside the range \dump_state gives, as
  // the reference checks it; a NaN passes that check there too, and is
  // taken as no elevation.
  const std::optional<double> el = ReadNumber(cmd.args[1]);
  if (!az || !std::isfinite(*az) || *az < kMinAngle || *az > kMaxAngle || !el || *el < 0 ||
      *el > 90) {
    request.refused = Code::kInvalid;
    return request;
  }
  request.op = Request::Op::kSetPosition;
  request.azimuth = *az;
  request.elevation = std::isfinite(*el) ? *el : 0;
  return request;
}

// Hamlib's speed, 1 to 100 with -1 for the rotator's default, as the
// nearest of the duties the motor runs at; the default is full speed. Below
// 1 is the slowest, above 100 the fastest, as the reference passes any
// number on.
std::optional<int> ReadSpeed(std::string_view text) {
  const std::optional<double> n = ReadNumber(text);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  if (*n == -1) return 100;
  // Half-way between two duties takes the slower one.
  if (*n <= 40) return 30;
  if (*n <= 60) return 50;
  if (*n <= 85) return 70;
  return 100;
}

Request MoveRequest(const Command& cmd) {
  Request request;
  const std::optional<Turn> turn = ReadDirection(cmd.args[0]);
  const std::optional<int> duty = ReadSpeed(cmd.args[1]);
  if (!turn || !duty) {
    request.refused = Code::kInvalid;
    return request;
  }
  request.op = Request::Op::kMove;
  request.turn = *turn;
  request.duty = *duty;
  return request;
}

Records Position(const Result& result) {
  Records a;
  a.code = result.code;
  if (a.code == Code::kOk && !std::isfinite(result.azimuth)) a.code = Code::kIo;
  if (a.code != Code::kOk) return a;
  a.plain_rprt = false;
  a.values = {Fixed2(result.azimuth), Fixed2(0)};
  a.labels = {"Azimuth", "Elevation"};
  return a;
}

Records Status(const Motion& m) {
  Records a;
  a.plain_rprt = false;
  std::string flags;
  if (m.moving)
    flags =
        m.turn == Turn::kLeft ? "MOVING MOVING_AZ MOVING_LEFT " : "MOVING MOVING_AZ MOVING_RIGHT ";
  a.values = {flags};
  a.labels = {"Status flags"};
  return a;
}

// Read by the clients at open: the range they check positions against
// before sending them. The elevation range is 0…90 although nothing turns
// in elevation, so that clients do not refuse the positions trackers send.
Records DumpState(bool extended) {
  Records a;
  a.plain_rprt = false;
  const std::string min_az = fmt::format("{:.6f}", kMinAngle);
  const std::string max_az = fmt::format("{:.6f}", kMaxAngle);
  if (!extended) {
    a.values = {"1",
                "1",
                "min_az=" + min_az,
                "max_az=" + max_az,
                "min_el=0.000000",
                "max_el=90.000000",
                "south_zero=0",
                "rot_type=Az",
                "done"};
    return a;
  }
  a.values = {"1", "1", min_az, max_az, "0.000000", "90.000000", "0", "rot_type=Az", "done"};
  a.labels = {"rotctld Protocol Ver", "Rotor Model",       "Minimum Azimuth", "Maximum Azimuth",
              "Minimum Elevation",    "Maximum Elevation", "South Zero"};
  return a;
}

// Hamlib's own lines of the caps dump, in its order and wording, those that
// apply; the model is that of Hamlib's network rotator (NET rotctl), as a
// client that asks through it sees.
std::string Caps(std::string_view version) {
  return fmt::format(
      "Caps dump for model:\t2\n"
      "Model name:\t\tKestrava\n"
      "Mfg name:\t\tKestrava\n"
      "Backend version:\t{}\n"
      "Backend status:\t\tStable\n"
      "Rot type:\t\tAzimuth\n"
      "Port type:\t\tNetwork link\n"
      "Status flags: MOVING MOVING_AZ MOVING_LEFT MOVING_RIGHT \n"
      "Min Azimuth:\t\t{:.2f}\n"
      "Max Azimuth:\t\t{:.2f}\n"
      "Min Elevation:\t\t0.00\n"
      "Max Elevation:\t\t90.00\n"
      "Can set Position:\tY\n"
      "Can get Position:\tY\n"
      "Can Stop:\t\tY\n"
      "Can Park:\t\tY\n"
      "Can Reset:\t\tY\n"
      "Can Move:\t\tY\n"
      "Can get Info:\t\tY\n"
      "Can get Status:\t\tY\n",
      version, kMinAngle, kMaxAngle);
}

std::string Format(const Command& cmd, const Records& a) {
  if (cmd.separator == 0) {
    if (!a.block.empty()) return a.block + Rprt(a.code) + "\n";
    if (a.plain_rprt || a.code != Code::kOk) return Rprt(a.code) + "\n";
    std::string out;
    for (const std::string& v : a.values) out += v + "\n";
    return out;
  }
  // "long_name:" with the arguments as they came, the records, "RPRT n";
  // the separator between them, a line feed at the end.
  std::string out(LongName(cmd.verb));
  out += ':';
  for (const std::string& arg : cmd.args) out += " " + arg;
  out += cmd.separator;
  if (a.code == Code::kOk) {
    for (size_t i = 0; i < a.values.size(); ++i) {
      out += i < a.labels.size() ? a.labels[i] + ": " + a.values[i] : a.values[i];
      out += cmd.separator;
    }
    out += a.block;
  }
  return out + Rprt(a.code) + "\n";
}

}  // namespace

Request RequestOf(const Command& cmd) {
  Request request;
  switch (cmd.verb) {
    case Verb::kSetPosition:
      return SetPositionRequest(cmd);
    case Verb::kGetPosition:
      request.op = Request::Op::kGetPosition;
      break;
    case Verb::kStop:
      request.op = Request::Op::kStop;
      break;
    case Verb::kReset:
      // Resetting this rotator is a STOP; the argument must still be a number.
      if (ReadNumber(cmd.args[0])) {
        request.op = Request::Op::kStop;
      } else {
        request.refused = Code::kInvalid;
      }
      break;
    case Verb::kPark:
      request.op = Request::Op::kPark;
      break;
    case Verb::kMove:
      return MoveRequest(cmd);
    case Verb::kGetStatus:
      request.op = Request::Op::kGetStatus;
      break;
    case Verb::kGetInfo:
    case Verb::kDumpState:
    case Verb::kDumpCaps:
    case Verb::kQuit:
    case Verb::kUnknown:
      break;
  }
  return request;
}

Reply ReplyTo(const Command& cmd, const Result& result, std::string_view version) {
  Records a;
  switch (cmd.verb) {
    case Verb::kSetPosition:
    case Verb::kStop:
    case Verb::kReset:
    case Verb::kPark:
    case Verb::kMove:
      a.code = result.code;
      break;
    case Verb::kGetPosition:
      a = Position(result);
      break;
    case Verb::kGetInfo:
      a.plain_rprt = false;
      a.values = {"Kestrava " + std::string(version)};
      a.labels = {"Info"};
      break;
    case Verb::kGetStatus:
      a = Status(result.motion);
      break;
    case Verb::kDumpState:
      a = DumpState(cmd.separator != 0);
      break;
    case Verb::kDumpCaps:
      a.block = Caps(version);
      break;
    case Verb::kQuit:
      return Reply{"", true};
    case Verb::kUnknown:
      // The extended form is unknown too: there is no long name to show.
      return Reply{Rprt(Code::kUnknown) + "\n", false};
  }
  return Reply{Format(cmd, a), false};
}

}  // namespace kestrava::rotctld
