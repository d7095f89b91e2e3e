// Buffered standard output: text is gathered in a large buffer and written with few system
// calls; every failed write is reported, never dropped.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

namespace dmcheck {

class output_stream {
 public:
  explicit output_stream(int fd, std::size_t capacity = 1 << 16);
  output_stream(const output_stream&) = delete;
  output_stream& operator=(const output_stream&) = delete;

  // Inline: a run puts a few short pieces per term, millions of times.
  void put(std::string_view text) {
    if (room() < text.size()) make_room(text.size());
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  void put(char c) {
    if (room() < 1) make_room(1);
    buffer_[used_++] = c;
  }
  void put_number(std::uint64_t value) {
    if (room() < 20) make_room(20);
    char* begin = buffer_.data() + used_;
    used_ += static_cast<std::size_t>(std::to_chars(begin, begin + 20, value).ptr - begin);
  }

  // Pieces this large are written straight out rather than copied: a batch's text goes
  // from the worker's buffer to the descriptor, with no copy on the one thread that writes.
  static constexpr std::size_t direct_write_size = 64 << 10;

  // Appends text, or writes it out directly when it is large.
  void write(std::string_view text) {
    if (text.size() < direct_write_size && text.size() <= room()) {
      put(text);
    } else {
      write_through(text);
    }
  }

  // Called before every write to the descriptor (the live status clears its line).
  void set_before_write(std::function<void()> before_write) {
    before_write_ = std::move(before_write);
  }

  // Writes out everything buffered; throws failure naming standard output on error.
  void flush();
  std::size_t buffered() const { return used_; }

 private:
  std::size_t room() const { return buffer_.size() - used_; }
  void make_room(std::size_t bytes);
  void write_through(std::string_view text);
  void write_out(const char* data, std::size_t size);

  int fd_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::function<void()> before_write_;
};

}  // namespace dmcheck
