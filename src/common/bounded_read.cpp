#include "common/bounded_read.hpp"

#include <unistd.h>

#include <cerrno>

namespace dmcheck {

int read_bounded(int fd, std::string& text, std::size_t limit, off_t at) {
  char buffer[65536];
  for (;;) {
    const ssize_t got =
        at < 0 ? ::read(fd, buffer, sizeof buffer) : ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    text.append(buffer, static_cast<std::size_t>(got));
    if (at >= 0) at += got;
    if (text.size() > limit) return EFBIG;
  }
}

}  // namespace dmcheck
