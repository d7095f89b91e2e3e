#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace dmcheck {

// A growable byte buffer that, unlike std::vector<char>, leaves what it grows into
// uninitialised: the reader overwrites every byte it hands out, and zeroing each chunk
// first was a tenth of the reader's time, the one serial stage of a many-core run.
class byte_buffer {
 public:
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_.get(), size_}; }

  void clear() { size_ = 0; }
  // Sets the size; bytes past the old size are unspecified until written.
  void resize(std::size_t size) {
    reserve(size);
    size_ = size;
  }
  // Grows in whole steps: chunks differ by a few bytes, and growing a recycled buffer a
  // little for each one maps and unmaps memory while other threads fault pages in.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    constexpr std::size_t step = 64 << 10;
    capacity = (capacity + step - 1) / step * step;
    capacity = capacity < 2 * capacity_ ? 2 * capacity_ : capacity;
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  void assign(const char* bytes, std::size_t size) {
    resize(size);
    if (size > 0) std::memmove(data_.get(), bytes, size);
  }
  void swap(byte_buffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace dmcheck
