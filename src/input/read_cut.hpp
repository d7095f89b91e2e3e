// Where a candidate list is cut into reads. A read is what a 1000-byte fgets() loop returns:
// at most 999 bytes, ending after a line feed or at the limit. Every position just after a
// line feed starts a read, and within a longer line reads start every 999 bytes from its
// start, so a list can be cut at those places and each piece split into reads on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dmcheck {

inline constexpr std::size_t max_read_length = 999;

// The length of the read that starts rest (at a read boundary; not empty).
inline std::size_t read_length(std::string_view rest) {
  const std::size_t window = rest.size() < max_read_length ? rest.size() : max_read_length;
  const void* newline = std::memchr(rest.data(), '\n', window);
  return newline != nullptr
             ? static_cast<std::size_t>(static_cast<const char*>(newline) - rest.data()) + 1
             : window;
}

// Calls visit(read) for each read of a chunk that starts at a read boundary, until it
// returns false.
template <typename Visit>
void for_each_read(std::string_view chunk, Visit&& visit) {
  const char* position = chunk.data();
  const char* const end = position + chunk.size();
  while (position < end) {
    const std::size_t length = read_length({position, static_cast<std::size_t>(end - position)});
    if (!visit(std::string_view(position, length))) return;
    position += length;
  }
}

// The end of the last whole read in bytes, which start at a read boundary: just after the
// last line feed, plus whole reads of the line that follows it.
inline std::size_t whole_reads_end(std::string_view bytes) {
  std::size_t after_newline = bytes.size();
  while (after_newline > 0 && bytes[after_newline - 1] != '\n') --after_newline;
  const std::size_t tail = bytes.size() - after_newline;
  return after_newline + tail / max_read_length * max_read_length;
}

// The first read boundary at or after offset in a line that starts at line_start and has no
// line feed before offset.
inline std::uint64_t read_boundary_from(std::uint64_t line_start, std::uint64_t offset) {
  return line_start +
         (offset - line_start + max_read_length - 1) / max_read_length * max_read_length;
}

}  // namespace dmcheck
