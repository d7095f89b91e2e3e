#include "common/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "common/failure.hpp"
#include "common/file_replace.hpp"

namespace dmcheck {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_process_number(std::string_view text) {
  if (text.empty() || text.size() > 19 || text.front() == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool printable(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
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

lock_attempt stopped_by(int error) {
  lock_attempt attempt;
  attempt.error = error;
  attempt.reason = system_reason(error);
  return attempt;
}

}  // namespace

std::string lock_file_name(const std::string& path) {
  return link_target(path) + ".lock";
}

lock_attempt take_lock_file(const std::string& lock_path) {
  // The lock file is removed at every release while it is still locked. A process that
  // opened it just before then gets the lock on a file no longer at the path, sees that, and
  // tries again on the path's new file; so whoever holds the lock holds the file at the path.
  for (int attempt = 0; attempt < 100; ++attempt) {
    constexpr int flags = O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(lock_path.c_str(), O_RDWR | flags, 0666);
    // Another user's lock file may be read-only to us; a lock needs no write access.
    if (fd < 0 && errno == EACCES) fd = ::open(lock_path.c_str(), O_RDONLY | flags, 0666);
    if (fd < 0) return stopped_by(errno);
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
      const int error = errno;
      ::close(fd);
      return stopped_by(error);
    }
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      lock_attempt not_regular;
      not_regular.reason = "'" + lock_path + "' is not a regular file";
      return not_regular;
    }
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int error = errno;
      lock_attempt refused = stopped_by(error);
      if (error == EWOULDBLOCK) {
        refused.held = true;
        refused.holder = lock_holder(fd);
      }
      ::close(fd);
      return refused;
    }
    struct stat at_path {};
    if (::stat(lock_path.c_str(), &at_path) == 0 && same_file(held, at_path)) {
      write_holder(fd);
      lock_attempt taken;
      taken.fd = fd;
      return taken;
    }
    ::close(fd);
  }
  lock_attempt replaced;
  replaced.reason = "its lock file '" + lock_path + "' keeps being replaced";
  return replaced;
}

void give_up_lock_file(const std::string& lock_path, int fd) {
  if (fd < 0) return;
  struct stat held {};
  struct stat at_path {};
  // Removed only while locked and only when it is still ours (see take_lock_file).
  if (::fstat(fd, &held) == 0 && ::stat(lock_path.c_str(), &at_path) == 0 &&
      same_file(held, at_path)) {
    ::unlink(lock_path.c_str());
  }
  ::close(fd);
}

}  // namespace dmcheck
