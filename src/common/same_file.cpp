#include "common/same_file.hpp"

namespace dmcheck {

bool still_at_path(int fd, const std::string& path) {
  struct stat held {};
  struct stat at_path {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &at_path) == 0 && same_file(held, at_path);
}

}  // namespace dmcheck
