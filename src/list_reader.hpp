// Reads a candidate list as a sequence of reads of at most 999 bytes, each ending after a
// line feed or at the limit, exactly as a 1000-byte fgets() loop sees the file, but with
// large block reads underneath.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dmcheck {

inline constexpr std::size_t max_read_length = 999;

class list_reader {
 public:
  // Opens path for reading; throws failure (status 1) naming the path when it cannot.
  explicit list_reader(const std::string& path);
  ~list_reader();
  list_reader(const list_reader&) = delete;
  list_reader& operator=(const list_reader&) = delete;

  // The next read, valid until the following call; nothing at the end of the list. Throws
  // failure (status 1) naming the path on a read error.
  std::optional<std::string_view> next();

  const std::string& path() const { return path_; }

 private:
  bool refill();

  std::string path_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last valid byte
  bool eof_ = false;
};

}  // namespace dmcheck
