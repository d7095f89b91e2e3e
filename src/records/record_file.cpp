#include "records/record_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "common/lock_file.hpp"
#include "common/unique_fd.hpp"

namespace dmcheck {
namespace {

// Opens for appending without blocking: a FIFO without a reader fails (ENXIO) instead of
// holding the run for ever at its first find. Read access, where granted, lets the last
// byte be checked.
unique_fd open_for_append(const char* path) {
  constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  unique_fd fd(::open(path, O_RDWR | flags, 0666));
  if (fd.get() >= 0) {
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode)) return fd;
    // Opened for reading too, a FIFO would always have a reader: ourselves. So that one is
    // closed before the FIFO is opened again.
    fd.reset();
  }
  fd.reset(::open(path, O_WRONLY | flags, 0666));
  return fd;
}

// Takes the lock on fd; 0, or ECANCELED when a stop came first. Where files cannot be locked
// (some network file systems) the append goes on unlocked.
int lock_for_append(int fd, const std::atomic<int>* stop) {
  if (stop == nullptr) {
    lock_waiting(fd);
    return 0;
  }
  // A blocking flock would be restarted after the stop signal's handler (SA_RESTART), so a
  // stop could not end the wait: polled instead, every 10 ms while another run holds it.
  for (int error = 0; (error = lock_now(fd)) != 0;) {
    if (error != EWOULDBLOCK) return 0;
    if (stop->load() != 0) return ECANCELED;
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return 0;
}

// As write_all (common/write_all.hpp), on a descriptor that may not block: while a FIFO is full,
// waits for its reader in steps of 10 ms, until a non-zero *stop ends the wait (ECANCELED).
int write_all_until_stopped(int fd, const char* data, std::size_t size,
                            const std::atomic<int>* stop) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written > 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
      continue;
    }
    if (written == 0) return ENOSPC;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || stop == nullptr) return errno;
    if (stop->load() != 0) return ECANCELED;
    pollfd writable{fd, POLLOUT, 0};
    ::poll(&writable, 1, 10);
  }
  return 0;
}

int locked_append(int fd, std::string_view record, const std::atomic<int>* stop) {
  struct stat status {};
  bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  // Blocking writes from here on (the descriptor was only opened without blocking), but for
  // a FIFO when a stop must be able to end the wait for its reader.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (regular || stop == nullptr)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (const int error = lock_for_append(fd, stop); error != 0) return error;
  // The size once locked: another run may have appended meanwhile.
  if (regular && ::fstat(fd, &status) != 0) regular = false;
  const off_t old_size = regular ? status.st_size : 0;
  std::string text;
  text.reserve(record.size() + 1);
  if (regular && old_size > 0) {
    char last = '\n';
    // Unreadable (a write-only log): taken as whole; nothing can be checked.
    if (::pread(fd, &last, 1, old_size - 1) == 1 && last != '\n') text.push_back('\n');
  }
  text.append(record);
  int error = write_all_until_stopped(fd, text.data(), text.size(), stop);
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

int append_record(const char* path, std::string_view record, const std::atomic<int>* stop) {
  unique_fd fd = open_for_append(path);
  if (fd.get() < 0) return errno;
  const int error = locked_append(fd.get(), record, stop);
  const int close_error = fd.close();
  return error != 0 ? error : close_error;
}

}  // namespace dmcheck
