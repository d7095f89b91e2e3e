#include "common/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "common/failure.hpp"
#include "common/file_replace.hpp"
#include "common/printable.hpp"
#include "common/same_file.hpp"

namespace dmcheck {
namespace {

bool is_process_number(std::string_view text) {
  if (text.empty() || text.size() > 19 || text.front() == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Who holds the lock, as its holder wrote it into the lock file ("PID HOST"), or "".
std::string lock_holder(int fd) {
  char buffer[320];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (got <= 0) return {};
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  const std::size_t space = text.find(' ');
  if (!text.ends_with('\n') || space == std::string_view::npos) return {};
  const std::string_view pid = text.substr(0, space);
  const std::string_view host = text.substr(space + 1, text.size() - space - 2);
  if (!is_process_number(pid) || host.empty() || !printable(host)) return {};
  return "process " + std::string(pid) + " on " + std::string(host);
}

void write_holder(int fd) {
  // Who holds it, for the message of the next process; nothing depends on it. A file that
  // holds something else (a link to another file, made by mistake) is not emptied.
  struct stat status {};
  if (::fstat(fd, &status) != 0 || (status.st_size != 0 && lock_holder(fd).empty())) return;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    std::snprintf(host, sizeof host, "this host");
  }
  const std::string holder = std::to_string(::getpid()) + " " + host + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, holder.data(), holder.size(), 0);
  }
}

// The file at path, opened as how says, and its kind checked: minus the errno value of the
// open or the check when it fails; not_regular set for a kind refused.
int open_to_lock(const std::string& path, lock_opening how, bool& not_regular) {
  const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (how.create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), (how.writable ? O_RDWR : O_RDONLY) | flags, 0666);
  // Another user's lock file may be read-only to us; a lock needs no write access.
  if (fd < 0 && how.writable && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | flags, 0666);
  if (fd < 0 || !how.regular_only) return fd < 0 ? -errno : fd;
  unique_fd opened(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return -errno;
  not_regular = !S_ISREG(status.st_mode);
  return not_regular ? -1 : opened.release();
}

}  // namespace

int lock_now(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int lock_waiting(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

path_lock lock_at_path(const std::string& path, lock_opening how) {
  path_lock lock;
  for (int attempt = 0; attempt < 100; ++attempt) {
    lock.fd.reset();
    const int fd = open_to_lock(path, how, lock.not_regular);
    if (lock.not_regular) return lock;
    if (fd < 0) {
      lock.error = -fd;
      lock.open_failed = true;
      return lock;
    }
    lock.fd.reset(fd);
    lock.error = lock_now(fd);
    if (lock.error != 0 || still_at_path(fd, path)) return lock;
  }
  lock.fd.reset();
  lock.replaced = true;
  return lock;
}

std::string lock_file_name(const std::string& path) {
  return link_target(path) + ".lock";
}

lock_attempt take_lock_file(const std::string& lock_path) {
  // The lock file is removed at every release while it is still locked. A process that
  // opened it just before then gets the lock on a file no longer at the path, sees that, and
  // tries again on the path's new file; so whoever holds the lock holds the file at the path.
  path_lock lock =
      lock_at_path(lock_path, {.create = true, .writable = true, .regular_only = true});
  lock_attempt attempt;
  if (lock.taken()) {
    write_holder(lock.fd.get());
    attempt.fd = std::move(lock.fd);
  } else if (lock.replaced) {
    attempt.reason = "its lock file '" + lock_path + "' keeps being replaced";
  } else if (lock.not_regular) {
    attempt.reason = "'" + lock_path + "' is not a regular file";
  } else {
    attempt.error = lock.error;
    attempt.reason = system_reason(lock.error);
    attempt.held = lock.error == EWOULDBLOCK;
    if (attempt.held) attempt.holder = lock_holder(lock.fd.get());
  }
  return attempt;
}

std::string held_lock_text(const lock_attempt& attempt, const std::string& lock_path) {
  const std::string lock = "its lock '" + lock_path + "'";
  return attempt.holder.empty() ? lock + " is held" : attempt.holder + " holds " + lock;
}

void give_up_lock_file(const std::string& lock_path, unique_fd fd) {
  // Removed only while locked and only when it is still ours (see take_lock_file).
  if (fd.get() >= 0 && still_at_path(fd.get(), lock_path)) ::unlink(lock_path.c_str());
}

}  // namespace dmcheck
