// The GS-232 front end's transports: a TCP port with one session per client
// (as ser2net offers a controller's serial line), or a serial device opened
// raw at 8N1 (a USB serial gadget towards the station PC, a USB adapter, the
// board's own UART). Each session reads lines, carries the commands out in
// the order sent and writes each reply in one write.
#pragma once

#include <string>

#include "gs232/protocol.h"
#include "platform/error.h"
#include "service/io_threads.h"

namespace kestrava::rotator {
class Rotator;
}  // namespace kestrava::rotator

namespace kestrava::gs232 {

inline constexpr int kDefaultBaud = 9600;

struct Options {
  // "host:port", or the path of a serial device (beginning with "/").
  std::string addr;
  Dialect dialect = Dialect::kB;
  int baud = kDefaultBaud;  // a serial device's speed
  int per_client = 4;       // TCP connections from one address at once
};

// Whether `addr` names a serial device rather than a TCP address.
bool IsDevice(const std::string& addr);

// The speeds a serial device may be given.
bool ValidBaud(double baud);

// Serves GS-232 on `o.addr` until the process ends; `park` is the park
// angle. Returns the error of opening the port or device, if any, before
// serving starts; `core` must outlive the process's I/O. A serial device
// that fails later (an adapter pulled out) is opened again every few
// seconds until it works.
Error Serve(service::IoThreads& loop, const Options& o, rotator::Rotator& core);

}  // namespace kestrava::gs232
