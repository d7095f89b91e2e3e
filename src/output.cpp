/*
 * Hands buffered text to the descriptor until all is accepted or a write fails; make_room flushes
 * before growing the buffer.
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>

#include "failure.hpp"

namespace dmcheck {

output_stream::output_stream(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

void output_stream::make_room(std::size_t bytes) {
  flush();
  if (buffer_.size() < bytes) buffer_.resize(bytes);
}

void output_stream::flush() {
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t written = ::write(fd_, buffer_.data() + done, used_ - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // Pending text is dropped before the throw, so a later flush does not send it again.
      used_ = 0;
      throw failure(exit_failure, "cannot write standard output: " + system_reason(error));
    }
    done += static_cast<std::size_t>(written);
  }
  used_ = 0;
}

}  // namespace dmcheck
