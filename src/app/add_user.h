// `kestrava -adduser NAME`: sets a user's password in the login's users
// file, asked twice on the terminal.
#pragma once

#include <string>

namespace kestrava::app {

// Asks for the password twice (without echo when standard input is a
// terminal; prompts on standard error), then adds the user to `file` or
// replaces its password. The exit status: 0 when saved, 1 otherwise.
int AddUser(const std::string& file, const std::string& name);

}  // namespace kestrava::app
