// Owning file descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zel::base {

// Move-only, so a descriptor has one owner that closes it on destruction; -1 marks an empty
// object.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  // Leaves the source at -1, so its destructor closes nothing.
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership without closing; the caller must close the result.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }
  // Closes now and reports close(2)'s verdict (0 or errno), for writers that must know.
  int close() noexcept {
    // The field is cleared before the call, so the destructor cannot close the same number again
    // even when close(2) reports an error.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) {
      return errno;
    }
    return 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace zel::base
