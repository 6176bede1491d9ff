#include <fcntl.h>
#include <fmt/ranges.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "platform/fd.h"
#include "platform/i2c.h"
#include "platform/log.h"

namespace kestrava {
namespace {

// The request of linux/i2c-dev.h that binds the descriptor to a slave address.
constexpr unsigned long kI2CSlave = 0x0703;

class LinuxI2C final : public I2CDevice {
 public:
  LinuxI2C(Fd fd, std::string node) : fd_(std::move(fd)), node_(std::move(node)) {}

  void Close() override {
    std::lock_guard lock(mu_);
    fd_.Reset();
  }

  Error Write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (fd_.get() < 0) return Error::FromErrno("write " + node_, EBADF);
    // One write is one I2C write transfer; a retry after a short write would
    // be a second transfer, so a short write is an error.
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) return Error::FromErrno("write " + node_, errno);
    if (static_cast<std::size_t>(n) != bytes.size()) {
      return Error(fmt::format("write {}: short write ({} of {} bytes)", node_, n, bytes.size()));
    }
    return {};
  }

  Error Read(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    if (fd_.get() < 0) return Error::FromErrno("read " + node_, EBADF);
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) return Error::FromErrno("read " + node_, errno);
    if (static_cast<std::size_t>(n) != buffer.size()) {
      return Error(fmt::format("read {}: short read ({} of {} bytes)", node_, n, buffer.size()));
    }
    return {};
  }

  // Guards the descriptor against Close while a transfer runs; the transfers
  // themselves are ordered by the driver above.
  std::mutex mu_;
  Fd fd_;
  const std::string node_;
};

}  // namespace

I2COpenResult OpenLinuxI2C(int bus, std::uint8_t addr) {
  std::string node = fmt::format("/dev/i2c-{}", bus);
  // Blocking, read-write, and never created: a missing node means a missing bus.
  Fd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return {nullptr, Error::FromErrno("open " + node, errno)};
  if (::ioctl(fd.get(), kI2CSlave, static_cast<unsigned long>(addr)) < 0) {
    return {nullptr,
            Error::FromErrno(fmt::format("set address 0x{:02x} on {}", addr, node), errno)};
  }
  auto dev = std::make_unique<LinuxI2C>(std::move(fd), node);
  return {WithTransferLog(std::move(dev), std::move(node), addr), {}};
}

}  // namespace kestrava
