// The optional login. Off unless the service is given a users file: then
// every request but the login page's own needs a session, which a correct
// user name and password open. Passwords are kept as Argon2id hashes
// (libsodium), never in plain; a session is a random 256-bit token in a
// cookie, kept in memory only, so a restart ends every session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "web/http.h"

namespace kestrava::web {

// The users file: one "name:hash" line per user, the hash in libsodium's
// Argon2id string form. Names are 1 to 64 letters, digits and ._-@ .
struct UserEntry {
  std::string name;
  std::string hash;
};
bool ValidUserName(std::string_view name);
// The entries of `text`; a malformed line is an error naming its number.
Error ParseUsers(std::string_view text, std::vector<UserEntry>& users);
std::string FormatUsers(const std::vector<UserEntry>& users);

// Argon2id with libsodium's interactive limits (64 MiB, 2 passes): a second
// or a few on the small boards, which is the point; the service checks one
// password at a time.
Error HashPassword(std::string_view password, std::string& hash);
bool VerifyPassword(const std::string& hash, std::string_view password);

// Sets `name`'s password in the users file `file`, adding the user or
// replacing its hash; the file is replaced as a whole, durably, mode 600.
Error SetUserPassword(const std::string& file, std::string_view name, std::string_view password);

using LoginClock = std::chrono::steady_clock;

// Open sessions by token. A session ends by Close, or when it has not been
// used for kIdle. Tokens are kept only as their hash, so no lookup compares
// the secret itself.
class Sessions {
 public:
  static constexpr std::chrono::hours kIdle{24 * 30};

  // A new session for `user`; its token (64 hex digits).
  std::string Open(std::string_view user, LoginClock::time_point now);
  // Whether `token` is an open session; using it restarts its idle time.
  bool Use(std::string_view token, LoginClock::time_point now);
  void Close(std::string_view token);
  std::size_t size();

 private:
  struct Entry {
    std::string user;
    LoginClock::time_point last_used;
  };
  void Expire(LoginClock::time_point now);  // with mu_ held
  std::mutex mu_;
  std::unordered_map<std::string, Entry> by_hash_;
  LoginClock::time_point last_sweep_{};
};

// Failed logins slow the next attempts from the same address and for the
// same user name: a delay that doubles with each failure (per address up
// to 60 s, per user up to 5 s), never a ban, so a stranger guessing a name
// delays its owner by a few seconds at most. Attempts queue behind each
// other: concurrent ones from one address wait in turn.
class Throttle {
 public:
  static constexpr std::chrono::seconds kMaxAddressDelay{60};
  static constexpr std::chrono::seconds kMaxUserDelay{5};
  static constexpr std::chrono::minutes kForget{15};  // a quiet key starts afresh

  // When the attempt may be checked (now or later); books that turn.
  LoginClock::time_point Admit(const std::string& address, const std::string& user,
                               LoginClock::time_point now);
  void Failed(const std::string& address, const std::string& user, LoginClock::time_point now);
  void Succeeded(const std::string& address, const std::string& user);

 private:
  struct Key {
    int failures = 0;
    LoginClock::time_point next{};       // no attempt before
    LoginClock::time_point last_fail{};  // for forgetting
  };
  static LoginClock::duration Delay(int failures, LoginClock::duration max);
  Key& Get(std::map<std::string, Key>& keys, const std::string& k, LoginClock::time_point now);
  std::mutex mu_;
  std::map<std::string, Key> addresses_, users_;
};

// The service's login: the users file, the sessions, the throttle and the
// login and logout endpoints. Lives until the process ends.
class Login {
 public:
  explicit Login(std::string users_file) : file_(std::move(users_file)) {}

  // Reads the users file (an empty one is allowed: nobody can log in).
  Error Load();

  // `h` for requests with a session; others get 401. With `public_paths`,
  // those decoded paths are served without one (the login page's files).
  Handler Guard(Handler h, std::vector<std::string> public_paths = {});

  // POST /login with the form fields "user" and "password" in the body:
  // 200 with the session cookie, or 401 after the throttle's delay.
  boost::asio::awaitable<void> handleLogin(ReplyWriter& w, const Request& r);
  // /logout: ends the request's session and clears the cookie.
  void handleLogout(ReplyWriter& w, const Request& r);

  static constexpr std::string_view kCookie = "__Host-kestrava";

  Sessions& sessions() { return sessions_; }

 private:
  // The users' hashes, read again when the file has changed (-adduser while
  // the service runs).
  bool HashOf(const std::string& name, std::string& hash);

  const std::string file_;
  std::mutex mu_;
  FileStamp stamp_;
  std::vector<UserEntry> users_;
  std::string dummy_hash_;  // checked for unknown names, so they take as long
  Sessions sessions_;
  Throttle throttle_;
};

// The value of cookie `name` in a Cookie header, or "".
std::string CookieValue(std::string_view header, std::string_view name);

}  // namespace kestrava::web
