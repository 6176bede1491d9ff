// Static files under one root directory, and the HTTP date format they need.
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/ascii.h"
#include "platform/file.h"
#include "web/http.h"

namespace kestrava::web {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsUnder(const fs::path& p, const fs::path& root) {
  const std::string& ps = p.native();
  const std::string& rs = root.native();
  if (ps.compare(0, rs.size(), rs) != 0) return false;
  return ps.size() == rs.size() || rs.back() == '/' || ps[rs.size()] == '/';
}

void NotFound(ReplyWriter& w) {
  WriteError(w, "404 page not found", 404);
}

void FailFor(ReplyWriter& w, const std::error_code& ec) {
  if (ec == std::errc::permission_denied) {
    WriteError(w, "403 Forbidden", 403);
  } else {
    NotFound(w);
  }
}

void ServeStatic(const fs::path& root, ReplyWriter& w, const Request& r) {
  std::string decoded;
  if (!PercentDecode(r.path, false, decoded) || decoded.empty() || decoded[0] != '/' ||
      decoded.find('\0') != std::string::npos) {
    return NotFound(w);
  }
  // Build the relative path from the segments; ".." is refused outright
  // rather than resolved, so that no spelling of it can climb out.
  fs::path rel;
  std::string_view rest(decoded);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return NotFound(w);
    rel /= seg;
  }
  const bool trailing_slash = decoded.back() == '/';

  // Symlinks are followed, but whatever they resolve to must stay inside root.
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return NotFound(w);
  fs::path real = fs::canonical(real_root / rel, ec);
  if (ec) return FailFor(w, ec);
  if (!IsUnder(real, real_root)) return NotFound(w);

  if (fs::is_directory(real, ec)) {
    if (!trailing_slash) {
      // Relative, so that the reply cannot point to another host whatever
      // the path looked like.
      const std::string_view raw(r.path);
      std::string location(raw.substr(raw.rfind('/') + 1));
      location += '/';
      if (!r.query.empty()) location += "?" + r.query;
      w.SetHeader("Location", location);
      w.WriteHeader(301);
      return;
    }
    real = fs::canonical(real / "index.html", ec);
    if (ec) return FailFor(w, ec);
    if (!IsUnder(real, real_root)) return NotFound(w);
  } else if (trailing_slash) {
    return NotFound(w);
  }

  std::string content;
  std::time_t mtime = 0;
  if (!ReadRegularFile(real, content, mtime, ec)) return FailFor(w, ec);

  // Compared in whole seconds of time_t: a file's time or a requested date
  // far ahead would overflow the clock's finer time points.
  w.SetHeader("Last-Modified", FormatHttpDate(mtime));
  std::time_t since = 0;
  if ((r.method == "GET" || r.method == "HEAD") && mtime > 0 &&
      ParseHttpDate(r.if_modified_since, since) && mtime <= since) {
    w.WriteHeader(304);
    return;
  }
  w.SetHeader("Content-Type", ContentTypeFor(real.filename().native()));
  w.WriteHeader(200);
  w.mutable_body() = std::move(content);
}

int ParseInt(std::string_view s) {
  if (s.empty()) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

int MonthIndex(std::string_view s) {
  for (int i = 0; i < 12; ++i) {
    if (s == kMonths[i]) return i;
  }
  return -1;
}

// "HH:MM:SS"
bool ParseClock(std::string_view s, std::tm& tm) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  tm.tm_hour = ParseInt(s.substr(0, 2));
  tm.tm_min = ParseInt(s.substr(3, 2));
  tm.tm_sec = ParseInt(s.substr(6, 2));
  return tm.tm_hour >= 0 && tm.tm_hour < 24 && tm.tm_min >= 0 && tm.tm_min < 60 && tm.tm_sec >= 0 &&
         tm.tm_sec <= 60;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
  };
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    const std::string ext = LowerAscii(name.substr(dot + 1));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::string FormatHttpDate(Clock::time_point t) {
  return FormatHttpDate(Clock::to_time_t(t));
}

std::string FormatHttpDate(std::time_t secs) {
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // By hand: strftime's day and month names follow the locale.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool ParseHttpDate(std::string_view s, std::time_t& t) {
  std::tm tm{};
  const std::size_t comma = s.find(',');
  if (comma == 3 && s.size() == 29) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.substr(4, 1) != " " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s.substr(25) != " GMT") {
      return false;
    }
    tm.tm_mday = ParseInt(s.substr(5, 2));
    tm.tm_mon = MonthIndex(s.substr(8, 3));
    tm.tm_year = ParseInt(s.substr(12, 4)) - 1900;
    if (!ParseClock(s.substr(17, 8), tm)) return false;
  } else if (comma != std::string_view::npos) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    bool day_ok = false;
    for (const char* d : kLongDays) day_ok = day_ok || s.substr(0, comma) == d;
    const std::string_view rest = s.substr(comma + 1);
    if (!day_ok || rest.size() != 23 || rest[0] != ' ' || rest[3] != '-' || rest[7] != '-' ||
        rest[10] != ' ' || rest.substr(19) != " GMT") {
      return false;
    }
    tm.tm_mday = ParseInt(rest.substr(1, 2));
    tm.tm_mon = MonthIndex(rest.substr(4, 3));
    const int yy = ParseInt(rest.substr(8, 2));
    if (yy < 0) return false;
    tm.tm_year = yy < 70 ? yy + 100 : yy;
    if (!ParseClock(rest.substr(11, 8), tm)) return false;
  } else if (s.size() == 24) {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return false;
    tm.tm_mon = MonthIndex(s.substr(4, 3));
    std::string_view day = s.substr(8, 2);
    if (day[0] == ' ') day.remove_prefix(1);
    tm.tm_mday = ParseInt(day);
    if (!ParseClock(s.substr(11, 8), tm)) return false;
    tm.tm_year = ParseInt(s.substr(20, 4)) - 1900;
  } else {
    return false;
  }
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 || tm.tm_year < 0) return false;
  const std::tm fields = tm;
  const std::time_t secs = ::timegm(&tm);
  // -1 is also the failure of a date time_t cannot hold (after 2038 where it
  // has 32 bits); only 1969-12-31 23:59:59 really is -1.
  if (secs == -1 && !(fields.tm_year == 69 && fields.tm_mon == 11 && fields.tm_mday == 31 &&
                      fields.tm_hour == 23 && fields.tm_min == 59 && fields.tm_sec == 59)) {
    return false;
  }
  // Nor may a date lie beyond the system clock's time points (about 292
  // years either side of 1970 with nanoseconds), so that every date this
  // accepts converts safely.
  using Secs = std::chrono::seconds;
  constexpr auto kMax = std::chrono::duration_cast<Secs>(Clock::duration::max()).count() - 1;
  constexpr auto kMin = std::chrono::duration_cast<Secs>(Clock::duration::min()).count() + 1;
  if (static_cast<long long>(secs) > kMax || static_cast<long long>(secs) < kMin) return false;
  t = secs;
  return true;
}

Handler StaticFiles(fs::path root) {
  return Immediate(
      [root = std::move(root)](ReplyWriter& w, const Request& r) { ServeStatic(root, w, r); });
}

}  // namespace kestrava::web
