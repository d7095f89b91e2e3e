#include "common/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/write_all.hpp"

namespace dmcheck {

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string link_target(const std::string& path) {
  std::string at = path;
  // As many links as the kernel follows in one path before it gives up (ELOOP).
  for (int links = 0; links < 40; ++links) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return at;
    char target[PATH_MAX];
    const ssize_t size = ::readlink(at.c_str(), target, sizeof target);
    if (size <= 0 || static_cast<std::size_t>(size) == sizeof target) return at;
    const std::string link(target, static_cast<std::size_t>(size));
    at = link.front() == '/' ? link : directory_of(at) + "/" + link;
  }
  return at;  // a loop: opening it fails with ELOOP, which the caller reports
}

std::string temporary_file_name(const std::string& file) {
  return file + ".tmp";
}

int sync_directory(const std::string& directory) {
  const unique_fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return ::fsync(fd.get()) != 0 && errno != EINVAL ? errno : 0;
}

unique_fd write_fresh_file(const std::string& temporary, std::string_view text, int& error) {
  error = 0;
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    error = errno;
    return {};
  }
  unique_fd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) {
    error = errno;
    return {};
  }
  error = write_all(fd.get(), text.data(), text.size());
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (error == 0) return fd;
  fd.reset();
  ::unlink(temporary.c_str());
  return {};
}

int replace_file(const std::string& temporary, const std::string& target, std::string_view text) {
  int error = 0;
  unique_fd fd = write_fresh_file(temporary, text, error);
  if (fd.get() < 0) return error;
  error = fd.close();
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

}  // namespace dmcheck
