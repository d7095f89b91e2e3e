#include "factor_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace dmcheck {

std::string factor_line(std::uint64_t k, std::uint32_t n) {
  char buffer[128];
  char* out = buffer;
  auto put = [&out](std::string_view text) {
    for (char c : text) *out++ = c;
  };
  // Digits go through a buffer of their own (2^64-1 has 20): after a to_chars into the line's
  // buffer GCC 12 for AArch64 cannot bound out and warns (-Wstringop-overflow) about the puts.
  auto put_number = [&put](std::uint64_t value) {
    char digits[20];
    put({digits, std::to_chars(digits, digits + sizeof digits, value).ptr});
  };
  put("Found factor 2*");
  put_number(k);
  put("*(2^");
  put_number(n);
  put("-1)+1 of 2^(2^");
  put_number(n);
  put("-1)-1\n");
  return std::string(buffer, out);
}

factor_log_handle factor_log_open() {
  const int fd = ::open(factor_log_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  return {fd, fd < 0 ? errno : 0};
}

int factor_log_append(factor_log_handle log, std::uint64_t k, std::uint32_t n) {
  if (log.fd < 0) return log.open_error;
  const std::string record = factor_line(k, n);
  int error = 0;
  // One write in append mode: concurrent runs sharing the log never interleave inside a record.
  ssize_t written;
  do {
    written = ::write(log.fd, record.data(), record.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    error = errno;
  } else if (static_cast<std::size_t>(written) != record.size()) {
    error = ENOSPC;
  }
  if (error == 0 && ::fsync(log.fd) != 0 && errno != EINVAL) error = errno;
  if (::close(log.fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

}  // namespace dmcheck
