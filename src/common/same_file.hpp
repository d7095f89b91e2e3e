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

// The name path stands for, as absolute as the system can make it: links at its end
// followed (link_target), its directory resolved (".", "..", links); the name as given where
// that fails.
std::string resolved_name(const std::string& path);

// Whether a and b are one file: as files where both exist, else by resolved name (a file
// that is to be made at one of them would be the other).
bool same_file_named(const std::string& a, const std::string& b);

}  // namespace dmcheck
