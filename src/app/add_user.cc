/*
 * Takes a user's new password from standard input and has web::SetUserPassword store it. The name
 * is checked before the first prompt, and the store is called only after both entries have been
 * read, match and are not empty, so a refusal up to that point leaves the users file as it was.
 */
#include "app/add_user.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <sodium.h>

#include "web/login.h"

namespace kestrava::app {
namespace {

// One line from standard input without its line feed; false at its end.
bool ReadPassword(const char* prompt, std::string& password) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios old{};
  const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    // Only ECHO is cleared, so the terminal's line editing stays as it was.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, password));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // The operator's Enter was not echoed either, so without this the next output would continue
    // on the prompt's line.
    std::fputs("\n", stderr);
  }
  // Input with CR LF line ends leaves a carriage return behind getline: "abc\r" is taken as "abc".
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return got;
}

}  // namespace

int AddUser(const std::string& file, const std::string& name) {
  if (!web::ValidUserName(name)) {
    std::fputs("Ungültiger Benutzername (1–64 Zeichen: Buchstaben, Ziffern, . _ - @)\n", stderr);
    return 1;
  }
  std::string first, second;
  const std::string prompt = "Passwort für " + name + ": ";
  if (!ReadPassword(prompt.c_str(), first) || !ReadPassword("Passwort wiederholen: ", second)) {
    std::fputs("Abgebrochen\n", stderr);
    return 1;
  }
  // The result is kept so that the second copy can be wiped before any branch returns.
  const bool same = first == second;
  sodium_memzero(second.data(), second.size());
  if (!same) {
    sodium_memzero(first.data(), first.size());
    std::fputs("Die Passwörter stimmen nicht überein; nichts gespeichert\n", stderr);
    return 1;
  }
  if (first.empty()) {
    std::fputs("Leeres Passwort; nichts gespeichert\n", stderr);
    return 1;
  }
  const Error err = web::SetUserPassword(file, name, first);
  sodium_memzero(first.data(), first.size());
  if (err) {
    std::fprintf(stderr, "Benutzerdatei %s: %s\n", file.c_str(), err.Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "Benutzer %s in %s gespeichert\n", name.c_str(), file.c_str());
  return 0;
}

}  // namespace kestrava::app
