#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "failure.hpp"

namespace dmcheck {

output_stream::output_stream(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

void output_stream::make_room(std::size_t bytes) {
  if (buffer_.size() - used_ < bytes) flush();
  if (buffer_.size() < bytes) buffer_.resize(bytes);
}

void output_stream::put(std::string_view text) {
  make_room(text.size());
  std::memcpy(buffer_.data() + used_, text.data(), text.size());
  used_ += text.size();
}

void output_stream::put(char c) {
  make_room(1);
  buffer_[used_++] = c;
}

void output_stream::put_number(std::uint64_t value) {
  make_room(20);
  char* begin = buffer_.data() + used_;
  used_ += static_cast<std::size_t>(std::to_chars(begin, begin + 20, value).ptr - begin);
}

void output_stream::flush() {
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t written = ::write(fd_, buffer_.data() + done, used_ - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      used_ = 0;
      throw failure(exit_failure, "cannot write standard output: " + system_reason(error));
    }
    done += static_cast<std::size_t>(written);
  }
  used_ = 0;
}

}  // namespace dmcheck
