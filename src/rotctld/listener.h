// The TCP side of the network rotator protocol: a listener and one session
// per client on the service's I/O context. Each session reads lines, runs the
// commands in the order sent and writes each reply in one write; a command
// that needs the rotator core awaits it, so no I/O thread waits and no
// client has a thread of its own.
#pragma once

#include <string>

#include "platform/error.h"
#include "service/io_threads.h"

namespace kestrava::rotator {
class Rotator;
}  // namespace kestrava::rotator

namespace kestrava::rotctld {

// Connections served at once, and by default from one client address
// (service/places.h: who gives way when a limit is reached; a connection
// that sent a command within the last 10 s never does, and a newcomer finding
// every connection of its address in use is refused and logged).
constexpr int kMaxClients = 32;
constexpr int kPerClient = 4;

// Listens on addr ("host:port") and serves the rotator `core` there until
// the process ends, at most `per_client` connections from one address; K
// sends the mast to the core's park angle. Returns the listen error, if
// any, before serving starts; `core` must outlive the process's I/O.
Error Serve(service::IoThreads& loop, const std::string& addr, rotator::Rotator& rotator,
            int per_client = kPerClient);

}  // namespace kestrava::rotctld
