// Static files under one root directory, and the HTTP date format they need.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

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

// Whether a name below root starts with a dot: hidden files and folders
// (.git, .htpasswd, an editor's swap file) are not part of the page.
bool HasDotName(const fs::path& real, const fs::path& root) {
  const std::string_view rest = std::string_view(real.native()).substr(root.native().size());
  return rest.starts_with('.') || rest.find("/.") != std::string_view::npos;
}

// The types that shrink when compressed: text, scripts, JSON, SVG.
bool Compressible(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("application/json") ||
         type.starts_with("application/manifest+json") || type.starts_with("image/svg+xml");
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `f` with each member of a comma-separated header list, trimmed.
template <typename F>
void ForEachListMember(std::string_view list, F f) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    f(TrimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
}

// Accept-Encoding allows gzip: named with a weight above 0, or not named
// and "*" allowed.
bool AcceptsGzip(std::string_view accept_encoding) {
  int gzip = -1, any = -1;  // -1 not named, 0 refused, 1 allowed
  ForEachListMember(accept_encoding, [&](std::string_view member) {
    const std::size_t semi = member.find(';');
    const std::string coding = LowerAscii(TrimBlanks(member.substr(0, semi)));
    int allowed = 1;
    if (semi != std::string_view::npos) {
      const std::string params = LowerAscii(member.substr(semi + 1));
      const std::size_t q = params.find("q=");
      if (q != std::string::npos) {
        // "0", "0.", "0.0" up to "0.000" refuse; anything else allows.
        const std::string_view w = TrimBlanks(std::string_view(params).substr(q + 2));
        allowed = w.find_first_not_of("0.") == std::string_view::npos ? 0 : 1;
      }
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = std::max(gzip, allowed);
    if (coding == "*") any = std::max(any, allowed);
  });
  return gzip == 1 || (gzip == -1 && any == 1);
}

// If-None-Match names this entity tag (compared weakly, as the header asks)
// or is "*".
bool NoneMatchHits(std::string_view if_none_match, std::string_view etag) {
  bool hit = false;
  ForEachListMember(if_none_match, [&](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    hit = hit || tag == "*" || tag == etag;
  });
  return hit;
}

// One version of a file as it is served: read, hashed and compressed once.
struct Version {
  std::string content;
  std::string etag;     // a strong entity tag from the content's hash
  std::string gzipped;  // empty when not compressible or no smaller
  std::string gzip_etag;
};

Version MakeVersion(std::string content, std::string_view type) {
  Version v;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < 16 && i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  v.etag = "\"" + hex + "\"";
  if (Compressible(type)) {
    std::string gz = Gzip(content);
    if (!gz.empty() && gz.size() < content.size()) {
      v.gzipped = std::move(gz);
      v.gzip_etag = "\"" + hex + "-gzip\"";
    }
  }
  v.content = std::move(content);
  return v;
}

// The versions last served, by path, each with the stamp of the file it was
// read from: a file whose stamp is unchanged is neither read nor compressed
// again, and a changed one (a package update) is seen with the next request.
class FileCache {
 public:
  std::shared_ptr<const Version> Find(const std::string& path, const FileStamp& stamp) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.stamp == stamp)) return nullptr;
    return it->second.version;
  }
  void Put(const std::string& path, const FileStamp& stamp, std::shared_ptr<const Version> v) {
    std::lock_guard lock(mu_);
    entries_[path] = Entry{stamp, std::move(v)};
  }

 private:
  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const Version> version;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

void ServeStatic(const fs::path& root, FileCache& cache, ReplyWriter& w, const Request& r) {
  // Every reply may be kept, but is checked with the service before each
  // use: an updated page is seen at once, an unchanged file costs a 304.
  w.SetHeader("Cache-Control", "no-cache");
  std::string decoded;
  if (!PercentDecode(r.path, false, decoded) || decoded.empty() || decoded[0] != '/' ||
      decoded.find('\0') != std::string::npos) {
    return NotFound(w);
  }
  // Build the relative path from the segments; ".." is refused outright
  // rather than resolved, so that no spelling of it can climb out, and so
  // is every other name starting with a dot.
  fs::path rel;
  std::string_view rest(decoded);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg[0] == '.') return NotFound(w);
    rel /= seg;
  }
  const bool trailing_slash = decoded.back() == '/';

  // Symlinks are followed, but whatever they resolve to must stay inside
  // root, and be no dot-named file or folder there either.
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return NotFound(w);
  fs::path real = fs::canonical(real_root / rel, ec);
  if (ec) return FailFor(w, ec);
  if (!IsUnder(real, real_root) || HasDotName(real, real_root)) return NotFound(w);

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
    if (!IsUnder(real, real_root) || HasDotName(real, real_root)) return NotFound(w);
  } else if (trailing_slash) {
    return NotFound(w);
  }

  RegularFile file;
  if (!file.Open(real, ec)) return FailFor(w, ec);
  const std::string_view type = ContentTypeFor(real.filename().native());
  std::shared_ptr<const Version> v = cache.Find(real.native(), file.stamp());
  if (!v) {
    std::string content;
    if (!file.ReadAll(content, ec)) return FailFor(w, ec);
    v = std::make_shared<const Version>(MakeVersion(std::move(content), type));
    cache.Put(real.native(), file.stamp(), v);
  }
  const bool gzip = !v->gzipped.empty() && AcceptsGzip(r.accept_encoding);
  const std::string& etag = gzip ? v->gzip_etag : v->etag;

  // Compared in whole seconds of time_t: a file's time or a requested date
  // far ahead would overflow the clock's finer time points.
  const std::time_t mtime = file.stamp().mtime_sec;
  w.SetHeader("Last-Modified", FormatHttpDate(mtime));
  w.SetHeader("ETag", etag);
  if (!v->gzipped.empty()) w.SetHeader("Vary", "Accept-Encoding");
  if (r.method == "GET" || r.method == "HEAD") {
    // A client that names entity tags is answered by them alone.
    std::time_t since = 0;
    const bool unchanged =
        !r.if_none_match.empty()
            ? NoneMatchHits(r.if_none_match, etag)
            : mtime > 0 && ParseHttpDate(r.if_modified_since, since) && mtime <= since;
    if (unchanged) {
      w.WriteHeader(304);
      return;
    }
  }
  w.SetHeader("Content-Type", type);
  if (gzip) w.SetHeader("Content-Encoding", "gzip");
  w.WriteHeader(200);
  w.mutable_body() = gzip ? v->gzipped : v->content;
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
  return Immediate([root = std::move(root), cache = std::make_shared<FileCache>()](
                       ReplyWriter& w, const Request& r) { ServeStatic(root, *cache, w, r); });
}

}  // namespace kestrava::web
