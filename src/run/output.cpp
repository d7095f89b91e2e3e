/*
 * Gathers text in a buffer and writes it to a descriptor; every path to the descriptor ends in
 * write_out, which turns a failed write into an exception.
 */
#include "run/output.hpp"

#include "common/failure.hpp"
#include "common/write_all.hpp"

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
    write_out(text.data(), text.size());
  }
}

void output_stream::flush() {
  const std::size_t size = used_;
  // Emptied before the write, so that if write_out throws, a later flush does not send the same
  // bytes again.
  used_ = 0;
  write_out(buffer_.data(), size);
}

void output_stream::write_out(const char* data, std::size_t size) {
  if (size == 0) return;
  if (before_write_) before_write_();
  if (const int error = write_all(fd_, data, size); error != 0) {
    throw failure(exit_failure, "cannot write standard output: " + system_reason(error));
  }
}

}  // namespace dmcheck
