/*
 * Drains a buffer through write(2), advancing a pointer while the remaining count shrinks to zero.
 */
#include "common/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace dmcheck {

int write_all(int fd, const void* data, std::size_t size) {
  const char* rest = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, rest, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      // Bytes taken by earlier passes stay written, and their number is not reported.
      return errno;
    }
    if (written == 0) return ENOSPC;
    rest += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace dmcheck
