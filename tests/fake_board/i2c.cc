// The I2C character device /dev/i2c-1: I2C_SLAVE picks the device, reads
// and writes are its transfers.
#include <linux/i2c-dev.h>

#include <cerrno>
#include <cstdio>

#include "board.h"

namespace fake_board {
namespace {

// A transfer on the I2C descriptor. A device that does not answer is what the
// Pi's driver reports as EREMOTEIO; so is a transfer before any address.
template <typename Transfer>
ssize_t I2CTransfer(int fd, std::size_t n, Transfer transfer) {
  Board& b = TheBoard();
  I2CDevice* dev = nullptr;
  {
    std::lock_guard lock(b.mu);
    auto it = b.fds.find(fd);
    if (it == b.fds.end()) {
      errno = EBADF;
      return -1;
    }
    dev = it->second.i2c.get();
  }
  // The device stays while the descriptor is open; the program does not close
  // it during a transfer.
  if (!dev || transfer(*dev)) {
    errno = EREMOTEIO;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

int I2CIoctl(int fd, unsigned long request, unsigned long arg) {
  if (request != I2C_SLAVE && request != I2C_SLAVE_FORCE) {
    std::fprintf(stderr, "fake board: ioctl 0x%lx on /dev/i2c-%d not supported\n", request,
                 kI2CBus);
    errno = ENOTTY;
    return -1;
  }
  if (arg > 0x7F) {
    errno = EINVAL;
    return -1;
  }
  auto opened = TheRig().OpenI2C(kI2CBus, static_cast<std::uint8_t>(arg));
  if (opened.err) {
    errno = EINVAL;
    return -1;
  }
  Board& b = TheBoard();
  std::lock_guard lock(b.mu);
  auto it = b.fds.find(fd);
  if (it == b.fds.end()) {
    errno = EBADF;
    return -1;
  }
  it->second.i2c = std::move(opened.dev);
  return 0;
}

ssize_t I2CRead(int fd, void* buf, size_t n) {
  return I2CTransfer(fd, n, [&](I2CDevice& d) {
    return static_cast<bool>(d.Read({static_cast<std::uint8_t*>(buf), n}));
  });
}

ssize_t I2CWrite(int fd, const void* buf, size_t n) {
  return I2CTransfer(fd, n, [&](I2CDevice& d) {
    return static_cast<bool>(d.Write({static_cast<const std::uint8_t*>(buf), n}));
  });
}

}  // namespace fake_board
