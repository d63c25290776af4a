// The kernel's I/O-port device, read and written one position at a time.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/appliance/gpio.h"

namespace zel::appliance {

namespace {

// Opens the port device read-only and moves bytes at explicit offsets with pread and pwrite, so no
// shared file position is involved. Both readAt methods go through readFullyAt, which either fills
// the whole buffer or returns an error. Writing stops at the first pwrite that succeeds and hands
// back its count. Calls interrupted by a signal are repeated; other failures carry the path and
// errno.
Error readFullyAt(int fd, const std::string& path, std::span<uint8_t> buffer, int64_t offset) {
  size_t done = 0;
  while (done < buffer.size()) {
    // Continues after a short read: with 4 bytes wanted at offset 96 and 1 delivered, the next
    // call asks for 3 bytes at 97.
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error::system("read", path, errno);
    }
    if (n == 0) {
      return Error("EOF");  // the device ends before the port
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<GPIOPortDevice> GPIOPortDevice::open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return base::fail(Error::system("open", path, errno));
  }
  return GPIOPortDevice(path, std::move(fd));
}

Error GPIOPortDevice::readAt(std::span<uint8_t> buffer, int64_t offset) const {
  return readFullyAt(fd_.get(), path_, buffer, offset);
}

Error GPIOPortReadWriteDevice::readAt(std::span<uint8_t> buffer, int64_t offset) const {
  return readFullyAt(fd_.get(), path_, buffer, offset);
}

Result<size_t> GPIOPortReadWriteDevice::writeAt(std::span<const uint8_t> bytes, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n >= 0) {
      // The count may be smaller than bytes.size(); the rest is not retried here, so the caller
      // has to compare.
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return base::fail(Error::system("write", path_, errno));
    }
  }
}

}  // namespace zel::appliance
