#include "list_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.hpp"

namespace dmcheck {

namespace {
constexpr std::size_t block_size = 1 << 20;
}

list_reader::list_reader(const std::string& path) : path_(path), buffer_(block_size) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    throw failure(exit_failure,
                  "cannot open candidate list '" + path + "': " + system_reason(errno));
  }
}

list_reader::~list_reader() {
  if (fd_ >= 0) ::close(fd_);
}

// Moves the unread tail to the front and appends one block read. False at end of file.
bool list_reader::refill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    if (errno != EINTR) {
      throw failure(exit_failure,
                    "cannot read candidate list '" + path_ + "': " + system_reason(errno));
    }
  }
}

std::optional<std::string_view> list_reader::next() {
  for (;;) {
    const std::size_t available = end_ - begin_;
    const std::size_t window = available < max_read_length ? available : max_read_length;
    const char* start = buffer_.data() + begin_;
    const void* newline = std::memchr(start, '\n', window);
    std::size_t length = 0;
    if (newline != nullptr) {
      length = static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
    } else if (window == max_read_length || (eof_ && available > 0)) {
      length = window;
    } else if (!refill()) {
      if (end_ == begin_) return std::nullopt;
      continue;  // end of file: the remaining bytes are the last read
    } else {
      continue;
    }
    begin_ += length;
    return std::string_view(start, length);
  }
}

}  // namespace dmcheck
