// The kernel's I/O-port device, read one position at a time.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/appliance/gpio.h"

namespace zel::appliance {

Result<GPIOPortDevice> GPIOPortDevice::open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return base::fail(Error::system("open", path, errno));
  }
  return GPIOPortDevice(path, std::move(fd));
}

Error GPIOPortDevice::readAt(std::span<uint8_t> buffer, int64_t offset) const {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd_.get(), buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error::system("read", path_, errno);
    }
    if (n == 0) {
      return Error("EOF");  // the device ends before the port
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace zel::appliance
