#include "run/output.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/failure.hpp"

namespace dmcheck {

output_stream::output_stream(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

void output_stream::make_room(std::size_t bytes) {
  flush();
  if (buffer_.size() < bytes) buffer_.resize(bytes);
}

void output_stream::write_through(std::string_view text) {
  flush();
  if (text.size() < direct_write_size && text.size() <= buffer_.size()) {
    put(text);
  } else {
    write_all(text.data(), text.size());
  }
}

void output_stream::flush() {
  const std::size_t size = used_;
  used_ = 0;
  write_all(buffer_.data(), size);
}

void output_stream::write_all(const char* data, std::size_t size) {
  if (size > 0 && before_write_) before_write_();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(fd_, data + done, size - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw failure(exit_failure, "cannot write standard output: " + system_reason(errno));
    }
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace dmcheck
