#include "common/same_file.hpp"

#include <cstdlib>
#include <memory>

#include "common/file_replace.hpp"

namespace dmcheck {

bool still_at_path(int fd, const std::string& path) {
  struct stat held {};
  struct stat at_path {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &at_path) == 0 && same_file(held, at_path);
}

std::string resolved_name(const std::string& path) {
  const std::string target = link_target(path);
  const std::size_t slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::unique_ptr<char, decltype(&std::free)> directory(
      ::realpath(directory_of(target).c_str(), nullptr), &std::free);
  if (directory == nullptr || base.empty() || base == "." || base == "..") return target;
  const std::string resolved = directory.get();
  return resolved == "/" ? "/" + base : resolved + "/" + base;
}

bool same_file_named(const std::string& a, const std::string& b) {
  struct stat at_a {};
  struct stat at_b {};
  if (::stat(a.c_str(), &at_a) == 0 && ::stat(b.c_str(), &at_b) == 0) return same_file(at_a, at_b);
  return resolved_name(a) == resolved_name(b);
}

}  // namespace dmcheck
