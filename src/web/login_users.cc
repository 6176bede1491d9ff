// The users file and the passwords' Argon2id hashes.
#include <sodium.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "platform/file.h"
#include "web/login.h"

namespace kestrava::web {
namespace {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

// The static makes the first call start libsodium and later calls reuse the result, so a failed
// start stays failed for the life of the process. sodium_init also returns 1 when the library is
// already running, hence the test for >= 0.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Neither ':' nor '#' is allowed, so a name can't shift the split at the first colon in ParseUsers
// or turn its line into a comment.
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
    // Counted before blank and comment lines are skipped, so the number in the error is that of
    // the line in the file.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (Blank(line) || line.starts_with('#')) continue;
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

// The text from crypto_pwhash_str holds a random salt and the cost settings, so the same password
// hashes differently each time and VerifyPassword needs nothing else. `hash` is set only on
// success.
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
  // A file with a bad line ends the call here, before anything is written. Without a file the text
  // is empty and the list starts with this user.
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

}  // namespace kestrava::web
