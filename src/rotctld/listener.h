// The TCP side of the network rotator protocol: a listener and one session
// per client on the service's I/O context. Each session reads lines, runs the
// commands in the order sent and writes each reply in one write; commands
// that wait on the sensor or the motor run on the service's workers, so no
// I/O thread blocks and no client has a thread of its own.
#pragma once

#include <string>

#include "platform/error.h"
#include "rotctld/commands.h"
#include "service/loop.h"

namespace kestrava::rotctld {

// Clients served at once; a further one is closed at the accept.
constexpr int kMaxClients = 32;

// Listens on addr ("host:port") and serves `rotator` there until the
// process ends. Returns the listen error, if any, before serving starts;
// `rotator` must outlive the process's I/O.
Error Serve(service::Loop& loop, const std::string& addr, Rotator& rotator);

}  // namespace kestrava::rotctld
