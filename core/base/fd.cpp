/*
 * Closes an owned descriptor at most once: whoever gives it up is left with -1, which the
 * destructor skips.
 */
#include "core/base/fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/base/error.hpp"

namespace kvr {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Fd::close() {
  // Cleared before the call, so the destructor does not close the number again after a throw.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw system_error(errno);
}

}  // namespace kvr
