#include "common/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace dmcheck {

void unique_fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int unique_fd::close() noexcept {
  if (fd_ < 0) return 0;
  return ::close(release()) != 0 && errno != EINTR ? errno : 0;
}

}  // namespace dmcheck
