#include "records/record_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace dmcheck {
namespace {

// Opens for appending without blocking: a FIFO without a reader fails (ENXIO) instead of
// holding the run for ever at its first find. Read access, where granted, lets the last
// byte be checked.
int open_for_append(const char* path) {
  constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path, O_RDWR | flags, 0666);
  if (fd >= 0) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) return fd;
    // Opened for reading too, a FIFO would always have a reader: ourselves.
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) fd = ::open(path, O_WRONLY | flags, 0666);
  return fd;
}

}  // namespace

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return ENOSPC;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

namespace {

int locked_append(int fd, std::string_view record) {
  // Blocking writes from here on: the descriptor was only opened without blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) break;  // no locks here (some network file systems): append unlocked
  }
  struct stat status {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  const off_t old_size = regular ? status.st_size : 0;
  std::string text;
  text.reserve(record.size() + 1);
  if (regular && old_size > 0) {
    char last = '\n';
    // Unreadable (a write-only log): taken as whole; nothing can be checked.
    if (::pread(fd, &last, 1, old_size - 1) == 1 && last != '\n') text.push_back('\n');
  }
  text.append(record);
  int error = write_all(fd, text.data(), text.size());
  if (error == 0) {
    if (::fsync(fd) != 0 && errno != EINVAL) error = errno;
  } else if (regular) {
    // Nothing of a record that was not saved whole may stay for the next record to join.
    while (::ftruncate(fd, old_size) != 0 && errno == EINTR) {
    }
  }
  return error;
}

}  // namespace

int append_record(const char* path, std::string_view record) {
  const int fd = open_for_append(path);
  if (fd < 0) return errno;
  const int error = locked_append(fd, record);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) return errno;
  return error;
}

}  // namespace dmcheck
