// Whether two names or descriptors are one file: the same device and inode.
#pragma once

#include <sys/stat.h>

#include <string>

namespace dmcheck {

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether fd is still the file at path: false too when either cannot be looked at (the path's
// file was removed, or replaced by a rename).
bool still_at_path(int fd, const std::string& path);

}  // namespace dmcheck
