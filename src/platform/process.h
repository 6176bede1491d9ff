// Running an external program, and the host name.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace kestrava {

// Runs `program`, found through the PATH of the environment, directly (no
// shell) with `args` and the process's environment; standard input, output
// and error go to /dev/null. Waits for its end. A start failure, a non-zero
// exit ("exit status 1") or a death by signal ("signal: killed") is an error.
Error RunProgram(const std::string& program, const std::vector<std::string>& args);

// The machine's host name; empty when it cannot be read.
std::string HostName();

}  // namespace kestrava
