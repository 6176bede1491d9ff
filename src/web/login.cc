#include "web/login.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/repeat_fold.h"
#include "service/await_done.h"
#include "web/password_checks.h"

namespace kestrava::web {
namespace {

using namespace std::chrono_literals;

std::string Hex(const unsigned char* p, std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

std::string TokenHash(std::string_view token) {
  unsigned char h[32];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return Hex(h, sizeof h);
}

// Failed logins are logged once per burst from an address: the first, then,
// once a minute has passed without another (or a success ends the burst),
// how many more the burst had. Never destroyed.
RepeatFold& Failures() {
  static auto* f = new RepeatFold({
      .window = 60s,
      .quiet = true,
      .count =
          [](const std::string& address, const std::string&, std::uint64_t more) {
            return fmt::format("🔒 Dazu {} weitere fehlgeschlagene Anmeldungen von {}", more,
                               address);
          },
  });
  return *f;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsPublic(const std::vector<std::string>& paths, const Request& r) {
  if (paths.empty()) return false;
  std::string path;
  if (!PercentDecode(r.path, false, path)) return false;
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

void Unauthorized(ReplyWriter& w, const Request& r) {
  if (r.sec_fetch_mode == "navigate") {
    // A page opened in the browser: on to the login form.
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.SetHeader("Cache-Control", "no-store");
    w.WriteHeader(401);
    w.Write(
        "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
        "content=\"0; url=/login.html\"><a href=\"/login.html\">Anmelden</a>\n");
    return;
  }
  WriteError(w, "Anmeldung erforderlich", 401);
}

}  // namespace

std::string Sessions::Open(std::string_view user, std::string_view hash,
                           LoginClock::time_point now) {
  SodiumReady();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  std::string token = Hex(raw, sizeof raw);
  std::lock_guard lock(mu_);
  Expire(now);
  by_hash_[TokenHash(token)] = Entry{std::string(user), std::string(hash), now};
  return token;
}

bool Sessions::Use(std::string_view token, LoginClock::time_point now, const Current& current) {
  if (token.size() != 64) return false;
  const std::string h = TokenHash(token);
  std::string user, hash;
  {
    std::lock_guard lock(mu_);
    Expire(now);
    auto it = by_hash_.find(h);
    if (it == by_hash_.end() || now - it->second.last_used >= kIdle) return false;
    it->second.last_used = now;
    if (!current) return true;
    user = it->second.user;
    hash = it->second.hash;
  }
  if (current(user, hash)) return true;
  std::lock_guard lock(mu_);
  by_hash_.erase(h);
  return false;
}

void Sessions::Close(std::string_view token) {
  const std::string h = TokenHash(token);
  std::lock_guard lock(mu_);
  by_hash_.erase(h);
}

std::size_t Sessions::size() {
  std::lock_guard lock(mu_);
  return by_hash_.size();
}

void Sessions::Expire(LoginClock::time_point now) {
  // Once an hour is enough: Use checks the age of the one it finds.
  if (now - last_sweep_ < 1h) return;
  last_sweep_ = now;
  std::erase_if(by_hash_, [now](const auto& kv) { return now - kv.second.last_used >= kIdle; });
}

std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view pair = Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return std::string(pair.substr(eq + 1));
    }
  }
  return {};
}

Error Login::Load() {
  if (!SodiumReady()) return Error("libsodium: Start fehlgeschlagen");
  std::vector<UserEntry> users;
  FileStamp stamp;
  bool changed = false;
  std::lock_guard lock(mu_);
  if (Error e = ReadUsers(users, stamp, changed)) return e;
  if (Error e = HashPassword("kein Benutzer", dummy_hash_)) return e;
  if (changed) {
    users_ = std::move(users);
    stamp_ = stamp;
    have_stamp_ = true;
  }
  return {};
}

Error Login::ReadUsers(std::vector<UserEntry>& users, FileStamp& stamp, bool& changed) {
  changed = false;
  std::error_code ec;
  // Through symbolic links (a users file kept elsewhere): the file they
  // lead to is the one checked and read.
  const std::filesystem::path target = std::filesystem::canonical(file_, ec);
  if (ec) return Error(file_ + ": " + ec.message());
  RegularFile f;
  if (!f.Open(target, ec)) return Error(file_ + ": " + ec.message());
  if (have_stamp_ && f.stamp() == stamp_) return {};
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Error::FromErrno("stat " + file_, errno);
  // Replaced between the two looks: the next request reads it.
  if (static_cast<std::uint64_t>(st.st_ino) != f.stamp().ino ||
      static_cast<std::uint64_t>(st.st_dev) != f.stamp().dev) {
    return {};
  }
  // Whoever may write the file may log in as anyone.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Error(fmt::format("{}: gehört weder dem Dienst noch root (Besitzer {})", file_,
                             static_cast<unsigned>(st.st_uid)));
  }
  if ((st.st_mode & 022) != 0) {
    return Error(fmt::format("{}: für andere beschreibbar (Modus {:o}, chmod 600)", file_,
                             static_cast<unsigned>(st.st_mode & 07777)));
  }
  std::string text;
  if (!f.ReadAll(text, ec)) return Error(file_ + ": " + ec.message());
  if (Error e = ParseUsers(text, users)) return Error(file_ + ": " + e.Text());
  if ((st.st_mode & 044) != 0) {
    log::Printf("⚠️  Benutzerdatei {} ist für andere lesbar (Modus {:o}): chmod 600 {}", file_,
                static_cast<unsigned>(st.st_mode & 07777), file_);
  }
  stamp = f.stamp();
  changed = true;
  return {};
}

void Login::RefreshLocked() {
  std::vector<UserEntry> users;
  FileStamp stamp;
  bool changed = false;
  if (Error e = ReadUsers(users, stamp, changed)) {
    // Users known from an older version of the file might be the very ones
    // just removed: nobody is logged in until it can be read again.
    users_.clear();
    have_stamp_ = false;
    if (e.Text() != last_problem_) {
      log::Printf("⚠️  Benutzerdatei nicht lesbar, niemand ist angemeldet: {}", e);
      last_problem_ = e.Text();
    }
    return;
  }
  if (!changed) return;
  if (!last_problem_.empty()) log::Printf("🔒 Benutzerdatei {} wieder gelesen", file_);
  last_problem_.clear();
  users_ = std::move(users);
  stamp_ = stamp;
  have_stamp_ = true;
}

bool Login::HashOf(const std::string& name, std::string& hash) {
  std::lock_guard lock(mu_);
  RefreshLocked();
  for (const auto& u : users_) {
    if (u.name == name) {
      hash = u.hash;
      return true;
    }
  }
  hash = dummy_hash_;
  return false;
}

bool Login::IsCurrent(const std::string& name, const std::string& hash) {
  std::lock_guard lock(mu_);
  RefreshLocked();
  return std::any_of(users_.begin(), users_.end(),
                     [&](const UserEntry& u) { return u.name == name && u.hash == hash; });
}

Handler Login::Guard(Handler h, std::vector<std::string> public_paths) {
  return [this, h = std::move(h), public_paths = std::move(public_paths)](
             ReplyWriter& w, const Request& r) -> boost::asio::awaitable<void> {
    if (IsPublic(public_paths, r) ||
        sessions_.Use(CookieValue(r.cookie, kCookie), LoginClock::now(),
                      [this](const std::string& user, const std::string& hash) {
                        return IsCurrent(user, hash);
                      })) {
      co_await h(w, r);
    } else {
      Unauthorized(w, r);
    }
  };
}

boost::asio::awaitable<void> Login::HandleLogin(ReplyWriter& w, const Request& r) {
  if (r.method != "POST") {
    w.SetHeader("Allow", "POST");
    WriteError(w, "Nur POST", 405);
    co_return;
  }
  const std::string user = QueryValue(r.body, "user");
  const std::string address = r.client;
  // Too early: told at once when to come again. Waiting here would hold
  // the connection, and its place, for up to a minute.
  if (const auto wait = throttle_.Admit(address, user, LoginClock::now());
      wait > LoginClock::duration::zero()) {
    const auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
    w.SetHeader("Retry-After", std::to_string(std::max<long long>(secs, 1)));
    WriteError(w, "Zu viele Anmeldeversuche, bitte später noch einmal", 429);
    co_return;
  }
  // The address's turn ends with the verdict, or here without one.
  struct Turn {
    Throttle& throttle;
    const std::string& address;
    bool open = true;
    ~Turn() {
      if (open) throttle.Abandoned(address);
    }
  } turn{throttle_, address};
  std::string hash;
  const bool known = HashOf(user, hash);
  // Captured by reference: the request and `hash` outlive the call, which
  // this frame awaits; a check that finds no place answers 503. Its place
  // in the queue follows the address's strikes as they are when a check is
  // free: an address that hammers meanwhile falls behind.
  const std::optional<bool> ok = co_await service::AwaitDone<std::optional<bool>>(
      [this, &r, &hash, &address](auto done) {
        PasswordChecks::Shared().Post(
            address,
            [&r, &hash, done](bool run) {
              done(run ? std::optional<bool>(VerifyPassword(hash, QueryValue(r.body, "password")))
                       : std::nullopt);
            },
            [this, &address] { return throttle_.Strikes(address); });
      });
  if (!ok) {
    w.SetHeader("Retry-After", "1");
    WriteError(w, "Zu viele Anmeldungen gleichzeitig, bitte gleich noch einmal", 503);
    co_return;
  }
  turn.open = false;
  if (!*ok || !known) {
    throttle_.Failed(address, user, LoginClock::now());
    Failures().Line(address, fmt::format("🔒 Anmeldung fehlgeschlagen: Benutzer „{}“ von {}",
                                         log::Untrusted(user), address));
    WriteError(w, "Benutzername oder Passwort falsch", 401);
    co_return;
  }
  throttle_.Succeeded(address, user);
  Failures().End(address);
  const std::string token = sessions_.Open(user, hash, LoginClock::now());
  log::Printf("🔓 Angemeldet: {} von {}", user, address);
  w.SetHeader("Set-Cookie",
              fmt::format("{}={}; Path=/; Max-Age={}; Secure; HttpOnly; "
                          "SameSite=Strict",
                          kCookie, token, std::chrono::seconds(Sessions::kIdle).count()));
  WriteJson(w, {{"user", user}});
}

void Login::HandleLogout(ReplyWriter& w, const Request& r) {
  const std::string token = CookieValue(r.cookie, kCookie);
  if (!token.empty()) sessions_.Close(token);
  w.SetHeader("Set-Cookie",
              fmt::format("{}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict", kCookie));
  WriteEmpty(w);
}

}  // namespace kestrava::web
