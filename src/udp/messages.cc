/*
 * Turns datagrams into requests for the rotator core and mast angles into reply bytes. Body strips
 * the outer tag, Elements splits what is inside, and ReadPst or ReadN1mm maps the elements to
 * requests; PstAzimuth and N1mmHeading format the way back. The parsing helpers pass views into
 * the caller's datagram, which must outlive them, while the results own their data. ReadPst skips
 * a command it cannot use and keeps the others, whereas ReadN1mm gives one command or none.
 */
#include "udp/messages.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

namespace kestrava::udp {
namespace {

using station::Request;

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char, and a datagram may hold any
  // byte.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// The number at the start of `text`: an optional sign, digits, and a
// fraction; what follows it does not count ("123.000000.2" is 123).
std::optional<double> LeadingNumber(std::string_view text) {
  text = Trim(text);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t int_start = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  std::size_t digits = i - int_start;
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    digits += i - frac_start;
  }
  // Digits on either side of the point are enough, so ".5" and "5." pass but "-" and "." do not.
  // Numbers longer than 32 characters are refused.
  if (digits == 0 || i > 32) return std::nullopt;
  // strtod needs a terminated string, which a view is not. Copying just the scanned part also
  // keeps it from reading an exponent, hex, "inf" or "nan": "1e5" gives 1.
  std::string number(text.substr(0, i));
  if (number.back() == '.') number.pop_back();
  return std::strtod(number.c_str(), nullptr);
}

// The elements of a flat body, "<A>x</A><B>y</B>AZ?", in order: name and
// text; a bare text has an empty name.
struct Element {
  std::string_view name, text;
};

// An element's text may itself hold elements; ReadN1mm calls this again on it for <stop>.
// Malformed input ends the list, and the elements found before it stay.
std::vector<Element> Elements(std::string_view body) {
  std::vector<Element> out;
  body = Trim(body);
  while (!body.empty()) {
    if (body.front() != '<') {
      const std::size_t next = body.find('<');
      out.push_back({{}, Trim(body.substr(0, next))});
      if (next == std::string_view::npos) break;
      body.remove_prefix(next);
      continue;
    }
    const std::size_t close = body.find('>');
    if (close == std::string_view::npos) break;
    const std::string_view name = body.substr(1, close - 1);
    const std::string end = "</" + std::string(name) + ">";
    std::size_t at = std::string_view::npos;
    // Searched by hand because the closing tag may differ in case from the opening one. The sum in
    // the condition avoids an unsigned subtraction that would wrap when the body is shorter than
    // the tag.
    for (std::size_t i = close + 1; i + end.size() <= body.size(); ++i)
      if (EqualNoCase(body.substr(i, end.size()), end)) {
        at = i;
        break;
      }
    if (at == std::string_view::npos) break;  // unclosed: the rest is nothing
    out.push_back({name, body.substr(close + 1, at - close - 1)});
    body = Trim(body.substr(at + end.size()));
  }
  return out;
}

// The body between <tag> and </tag>, the whole datagram (an XML declaration
// may come before it).
std::optional<std::string_view> Body(std::string_view datagram, std::string_view tag) {
  datagram = Trim(datagram);
  if (datagram.starts_with("<?")) {
    const std::size_t end = datagram.find("?>");
    if (end == std::string_view::npos) return std::nullopt;
    datagram = Trim(datagram.substr(end + 2));
  }
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  // The length is checked before the subtraction below: for a lone "<PST>" the size would wrap and
  // substr would throw.
  if (!StartsNoCase(datagram, open) || datagram.size() < open.size() + close.size() ||
      !EqualNoCase(datagram.substr(datagram.size() - close.size()), close))
    return std::nullopt;
  return datagram.substr(open.size(), datagram.size() - open.size() - close.size());
}

}  // namespace

std::vector<Message> ReadPst(std::string_view datagram) {
  std::vector<Message> out;
  const std::optional<std::string_view> body = Body(datagram, "PST");
  if (!body) return out;
  for (const Element& e : Elements(*body)) {
    Message m;
    if (e.name.empty()) {
      if (!EqualNoCase(e.text, "AZ?")) continue;  // EL? and the like
      m.query = true;
    } else if (EqualNoCase(e.name, "AZIMUTH")) {
      const std::optional<double> n = LeadingNumber(e.text);
      const std::optional<double> az = n ? station::Azimuth(*n) : std::nullopt;
      // A position that is no number or outside −180…450 drops this command only; the rest of the
      // datagram still counts.
      if (!az) continue;
      m.request.op = Request::Op::kGoTo;
      m.request.azimuth = *az;
    } else if (EqualNoCase(e.name, "STOP")) {
      m.request.op = Request::Op::kStop;
    } else if (EqualNoCase(e.name, "PARK")) {
      m.request.op = Request::Op::kPark;
    } else {
      continue;
    }
    out.push_back(m);
  }
  return out;
}

std::optional<std::string> PstAzimuth(double angle) {
  if (!std::isfinite(angle) || angle < -360 || angle > 720) return std::nullopt;
  // Only angles left of north are changed: −5 becomes "AZ:355.0", while 400 in the overlap stays
  // "AZ:400.0", unlike in N1mmHeading.
  if (angle < 0) angle += 360;
  return fmt::format("AZ:{:.1f}\r", angle);
}

std::optional<N1mmCommand> ReadN1mm(std::string_view datagram) {
  const std::optional<std::string_view> body = Body(datagram, "N1MMRotor");
  if (!body) return std::nullopt;
  N1mmCommand c;
  std::optional<double> goazi;
  double offset = 0;
  bool stop = false;
  for (const Element& e : Elements(*body)) {
    if (EqualNoCase(e.name, "stop")) {
      stop = true;
      // Either the name itself or its own elements.
      for (const Element& inner : Elements(e.text))
        if (EqualNoCase(inner.name, "rotor")) c.rotor = std::string(Trim(inner.text));
      // Plain text directly in <stop> is the name: "<stop>Tower</stop>" gives "Tower". It does not
      // replace a name already read.
      if (c.rotor.empty() && e.text.find('<') == std::string_view::npos)
        c.rotor = std::string(Trim(e.text));
    } else if (EqualNoCase(e.name, "rotor")) {
      c.rotor = std::string(Trim(e.text));
    } else if (EqualNoCase(e.name, "goazi")) {
      goazi = LeadingNumber(e.text);
      // An unreadable number refuses the whole datagram, since turning without it would aim the
      // mast elsewhere; a missing offset is simply 0.
      if (!goazi) return std::nullopt;
    } else if (EqualNoCase(e.name, "offset")) {
      const std::optional<double> o = LeadingNumber(e.text);
      if (!o) return std::nullopt;
      offset = *o;
    } else if (EqualNoCase(e.name, "bidirectional")) {
      c.request.either_way = Trim(e.text) == "1";
    }
  }
  // The name goes back in the heading report: a long one is nobody's.
  if (c.rotor.size() > kMaxRotorName) return std::nullopt;
  // Stop wins over a goazi in the same datagram, whichever comes first, and needs no bearing.
  if (stop) {
    c.request.op = Request::Op::kStop;
    return c;
  }
  if (!goazi || std::fabs(*goazi) > 720 || std::fabs(offset) > 720) return std::nullopt;
  // fmod keeps the sign, hence the correction after it: 350 + 20 gives 10, and 10 − 30 gives −20,
  // then 340. Folding to a compass bearing also keeps a sum such as 370 from being taken as an
  // absolute angle in the overlap.
  double az = std::fmod(*goazi + offset, 360);
  if (az < 0) az += 360;
  c.request.op = Request::Op::kGoTo;
  c.request.azimuth = az;
  return c;
}

std::optional<std::string> N1mmHeading(std::string_view name, double angle) {
  if (!std::isfinite(angle) || std::fabs(angle) > 720) return std::nullopt;
  double bearing = std::fmod(angle, 360);
  if (bearing < 0) bearing += 360;
  long tenths = std::lround(bearing * 10);
  // Rounding can reach a full circle: 359.97 gives 3600 tenths, which is sent as 0. An angle of
  // 400 is reported as its bearing, 400 tenths.
  if (tenths >= 3600) tenths -= 3600;
  return fmt::format("{} @ {}", name, tenths);
}

}  // namespace kestrava::udp
