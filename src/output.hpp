// Buffered standard output: text is gathered in a large buffer and written with few system
// calls; every failed write is reported, never dropped.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dmcheck {

class output_stream {
 public:
  explicit output_stream(int fd, std::size_t capacity = 1 << 16);
  output_stream(const output_stream&) = delete;
  output_stream& operator=(const output_stream&) = delete;

  void put(std::string_view text);
  void put(char c);
  void put_number(std::uint64_t value);

  // Writes out everything buffered; throws failure naming standard output on error.
  void flush();
  std::size_t buffered() const { return used_; }

 private:
  void make_room(std::size_t bytes);

  int fd_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace dmcheck
