#include "web/login.h"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/repeat_fold.h"
#include "service/core_call.h"

namespace kestrava::web {
namespace {

using namespace std::chrono_literals;

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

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

// The password checks, one at a time on a thread of their own: each takes
// 64 MiB and about a second of a small board's CPU, which must neither
// hold an I/O thread nor run many at once. Never destroyed.
class HashWorker {
 public:
  static HashWorker& Get() {
    static auto* w = new HashWorker;
    return *w;
  }
  void Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

 private:
  HashWorker() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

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

bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '@';
  });
}

Error ParseUsers(std::string_view text, std::vector<UserEntry>& users) {
  users.clear();
  int number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (Trim(line).empty() || line.starts_with('#')) continue;
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    const std::string_view hash = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!ValidUserName(name) || !hash.starts_with("$argon2id$")) {
      return Error(fmt::format("Zeile {}: kein Benutzer mit Argon2id-Hash", number));
    }
    users.push_back({std::string(name), std::string(hash)});
  }
  return {};
}

std::string FormatUsers(const std::vector<UserEntry>& users) {
  std::string text;
  for (const auto& u : users) text += u.name + ":" + u.hash + "\n";
  return text;
}

Error HashPassword(std::string_view password, std::string& hash) {
  if (!SodiumReady()) return Error("libsodium: Start fehlgeschlagen");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return Error("Argon2id: zu wenig Speicher");
  }
  hash = out;
  return {};
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  return SodiumReady() &&
         crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

Error SetUserPassword(const std::string& file, std::string_view name, std::string_view password) {
  if (!ValidUserName(name)) {
    return Error("Ungültiger Benutzername (1–64 Zeichen: Buchstaben, Ziffern, . _ - @)");
  }
  std::vector<UserEntry> users;
  std::string text;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    if (Error e = ReadFile(file, text)) return e;
  }
  if (Error e = ParseUsers(text, users)) return Error(file + ": " + e.Text());
  std::string hash;
  if (Error e = HashPassword(password, hash)) return e;
  auto it = std::find_if(users.begin(), users.end(), [&](const auto& u) { return u.name == name; });
  if (it != users.end()) {
    it->hash = hash;
  } else {
    users.push_back({std::string(name), hash});
  }
  return ReplaceFileDurably(file, FormatUsers(users), 0600);
}

std::string Sessions::Open(std::string_view user, LoginClock::time_point now) {
  SodiumReady();
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  std::string token = Hex(raw, sizeof raw);
  std::lock_guard lock(mu_);
  Expire(now);
  by_hash_[TokenHash(token)] = Entry{std::string(user), now};
  return token;
}

bool Sessions::Use(std::string_view token, LoginClock::time_point now) {
  if (token.size() != 64) return false;
  const std::string h = TokenHash(token);
  std::lock_guard lock(mu_);
  Expire(now);
  auto it = by_hash_.find(h);
  if (it == by_hash_.end() || now - it->second.last_used >= kIdle) return false;
  it->second.last_used = now;
  return true;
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

LoginClock::duration Throttle::Delay(int failures, LoginClock::duration max) {
  if (failures <= 0) return {};
  LoginClock::duration d = 1s;
  for (int i = 1; i < failures && d < max; ++i) d *= 2;
  return std::min(d, max);
}

Throttle::Key& Throttle::Get(std::map<std::string, Key>& keys, const std::string& k,
                             LoginClock::time_point now) {
  // Keys quiet for long are forgotten, so the maps stay small.
  std::erase_if(keys, [now](const auto& kv) {
    return kv.second.failures > 0 && now - kv.second.last_fail >= kForget && kv.second.next <= now;
  });
  return keys[k];
}

LoginClock::time_point Throttle::Admit(const std::string& address, const std::string& user,
                                       LoginClock::time_point now) {
  std::lock_guard lock(mu_);
  Key& a = Get(addresses_, address, now);
  Key& u = Get(users_, user, now);
  const LoginClock::time_point at = std::max({now, a.next, u.next});
  // The next attempt from this address waits its turn behind this one.
  a.next = at + Delay(a.failures, kMaxAddressDelay);
  return at;
}

void Throttle::Failed(const std::string& address, const std::string& user,
                      LoginClock::time_point now) {
  std::lock_guard lock(mu_);
  Key& a = Get(addresses_, address, now);
  Key& u = Get(users_, user, now);
  ++a.failures;
  ++u.failures;
  a.last_fail = u.last_fail = now;
  a.next = std::max(a.next, now + Delay(a.failures, kMaxAddressDelay));
  u.next = std::max(u.next, now + Delay(u.failures, kMaxUserDelay));
}

void Throttle::Succeeded(const std::string& address, const std::string& user) {
  std::lock_guard lock(mu_);
  addresses_.erase(address);
  users_.erase(user);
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
  std::string text;
  if (Error e = ReadFile(file_, text)) return e;
  std::vector<UserEntry> users;
  if (Error e = ParseUsers(text, users)) return Error(file_ + ": " + e.Text());
  if (Error e = HashPassword("kein Benutzer", dummy_hash_)) return e;
  std::lock_guard lock(mu_);
  users_ = std::move(users);
  RegularFile f;
  std::error_code ec;
  if (f.Open(file_, ec)) stamp_ = f.stamp();
  return {};
}

bool Login::HashOf(const std::string& name, std::string& hash) {
  std::lock_guard lock(mu_);
  RegularFile f;
  std::error_code ec;
  if (f.Open(file_, ec) && !(f.stamp() == stamp_)) {
    std::string text;
    std::vector<UserEntry> users;
    // A file that cannot be read or parsed now keeps the users known.
    if (f.ReadAll(text, ec) && !ParseUsers(text, users)) {
      users_ = std::move(users);
      stamp_ = f.stamp();
    }
  }
  for (const auto& u : users_) {
    if (u.name == name) {
      hash = u.hash;
      return true;
    }
  }
  hash = dummy_hash_;
  return false;
}

Handler Login::Guard(Handler h, std::vector<std::string> public_paths) {
  return [this, h = std::move(h), public_paths = std::move(public_paths)](
             ReplyWriter& w, const Request& r) -> boost::asio::awaitable<void> {
    if (IsPublic(public_paths, r) ||
        sessions_.Use(CookieValue(r.cookie, kCookie), LoginClock::now())) {
      co_await h(w, r);
    } else {
      Unauthorized(w, r);
    }
  };
}

boost::asio::awaitable<void> Login::handleLogin(ReplyWriter& w, const Request& r) {
  if (r.method != "POST") {
    w.SetHeader("Allow", "POST");
    WriteError(w, "Nur POST", 405);
    co_return;
  }
  const std::string user = QueryValue(r.body, "user");
  const std::string address = r.client;
  const auto at = throttle_.Admit(address, user, LoginClock::now());
  if (at > LoginClock::now()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  std::string hash;
  const bool known = HashOf(user, hash);
  // Captured by reference: the request and `hash` outlive the call, which
  // this frame awaits.
  const bool ok = co_await service::CoreCall<bool>([&r, &hash](auto done) {
    HashWorker::Get().Post([&r, &hash, done = std::move(done)] {
      done(VerifyPassword(hash, QueryValue(r.body, "password")));
    });
  });
  if (!ok || !known) {
    throttle_.Failed(address, user, LoginClock::now());
    Failures().Line(address, fmt::format("🔒 Anmeldung fehlgeschlagen: Benutzer „{}“ von {}",
                                         log::Untrusted(user), address));
    WriteError(w, "Benutzername oder Passwort falsch", 401);
    co_return;
  }
  throttle_.Succeeded(address, user);
  Failures().End(address);
  const std::string token = sessions_.Open(user, LoginClock::now());
  log::Printf("🔓 Angemeldet: {} von {}", user, address);
  w.SetHeader("Set-Cookie",
              fmt::format("{}={}; Path=/; Max-Age={}; Secure; HttpOnly; "
                          "SameSite=Strict",
                          kCookie, token, std::chrono::seconds(Sessions::kIdle).count()));
  WriteJson(w, {{"user", user}});
}

void Login::handleLogout(ReplyWriter& w, const Request& r) {
  const std::string token = CookieValue(r.cookie, kCookie);
  if (!token.empty()) sessions_.Close(token);
  w.SetHeader("Set-Cookie",
              fmt::format("{}=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict", kCookie));
  WriteEmpty(w);
}

}  // namespace kestrava::web
