// libFuzzer target: list_reader on a file holding the input, read in chunks of several sizes,
// both as a regular file (a memfd, in chunks and in planned ranges) and as a pipe. The reads
// the chunks split into must be what a 1000-byte fgets() loop returns; each is then
// classified.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/write_all.hpp"
#include "input/list_reader.hpp"
#include "input/term_line.hpp"

namespace {

[[noreturn]] void fail(const char* why, std::size_t target, std::size_t offset) {
  std::fprintf(stderr, "list_reader, chunks of %zu bytes: %s at offset %zu\n", target, why, offset);
  std::abort();
}

void write_or_abort(int fd, std::string_view bytes) {
  if (const int error = dmcheck::write_all(fd, bytes.data(), bytes.size()); error != 0) {
    std::fprintf(stderr, "write: %s\n", std::strerror(error));
    std::abort();
  }
}

// Reads path to its end in chunks of about target bytes and checks every read against the
// input: together they are the input; each has 1 to 999 bytes, holds a line feed only as its
// last byte, and ends with one unless it is 999 bytes long or the file's last.
// next_chunk(chunk) gives the next chunk as next_chunk() or a planned range does.
template <typename NextChunk>
void check_reads(NextChunk&& next_chunk, std::string_view input, std::size_t target) {
  dmcheck::byte_buffer chunk;
  std::size_t offset = 0;
  for (std::size_t chunks = 0;; ++chunks) {
    if (chunks > input.size() + 1) fail("more chunks than bytes", target, offset);
    const dmcheck::chunk_end end = next_chunk(chunk);
    if (end == dmcheck::chunk_end::failed || end == dmcheck::chunk_end::stopped) {
      fail("no clean end", target, offset);
    }
    if (end == dmcheck::chunk_end::more && chunk.empty()) fail("empty chunk", target, offset);
    const std::string_view bytes(chunk.data(), chunk.size());
    if (input.substr(offset, bytes.size()) != bytes) fail("bytes differ", target, offset);
    std::size_t read_offset = offset;
    dmcheck::for_each_read(bytes, [&](std::string_view read) {
      const std::size_t length = read.size();
      if (length == 0 || length > dmcheck::max_read_length) fail("bad length", target, read_offset);
      const std::size_t line_feed = read.find('\n');
      if (line_feed != std::string_view::npos && line_feed + 1 != length) {
        fail("line feed inside a read", target, read_offset);
      }
      read_offset += length;
      if (line_feed == std::string_view::npos && length != dmcheck::max_read_length &&
          read_offset != input.size()) {
        fail("short read without a line feed before the end", target, read_offset - length);
      }
      // Blank is decided by the first byte alone; the rest is term_line_fuzz's business.
      const bool blank = read[0] == '\n' || read[0] == '\r' || read[0] == '\0';
      if ((dmcheck::classify_line(read).kind == dmcheck::line_kind::blank) != blank) {
        fail("blank misjudged", target, read_offset - length);
      }
      return true;
    });
    offset += bytes.size();
    if (read_offset != offset) fail("reads do not cover the chunk", target, offset);
    if (end == dmcheck::chunk_end::last) break;
  }
  if (offset != input.size()) fail("the chunks end before the file", target, offset);
}

// Around one read, around two, and more than libFuzzer's usual inputs.
constexpr std::size_t targets[] = {1, 2, 998, 999, 1000, 1998, 1 << 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const int file = memfd_create("list_reader_fuzz", MFD_CLOEXEC);
  if (file < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  write_or_abort(file, input);
  // Opening the descriptor's /proc name gives the reader its own offset, at 0.
  const std::string file_path = "/proc/self/fd/" + std::to_string(file);
  for (const std::size_t target : targets) {
    dmcheck::list_reader reader(file_path);
    // A size of 0 may be no size at all (/proc): such a file is read like a pipe, to its end.
    const std::optional<std::uint64_t> known_size =
        size > 0 ? std::optional<std::uint64_t>(size) : std::nullopt;
    if (reader.size() != known_size) fail("wrong size", target, 0);
    check_reads([&](dmcheck::byte_buffer& chunk) { return reader.next_chunk(chunk, target); },
                input, target);
    if (size == 0) continue;
    dmcheck::list_reader ranges(file_path);
    if (!ranges.reads_ranges()) fail("no ranges for a regular file", target, 0);
    check_reads(
        [&](dmcheck::byte_buffer& chunk) {
          dmcheck::list_range range;
          const dmcheck::chunk_end planned = ranges.next_range(range, target);
          std::string error;
          const dmcheck::chunk_end end = ranges.read_range(range, chunk, error);
          if (end != planned) fail("a range read differs from its plan", target, range.begin);
          return end;
        },
        input, target);
  }
  ::close(file);

  // A pipe takes the other path (no size, polls for a stop request). The whole input must fit
  // in the pipe's buffer, since nothing drains it while it is written.
  const std::atomic<int> no_stop{0};
  for (const std::size_t target : {std::size_t{1}, std::size_t{999}, std::size_t{1} << 16}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      std::abort();
    }
    if (size <= 65536) {
      write_or_abort(ends[1], input);
      // Opened while a writer exists, so the open does not wait for one; closing the writer
      // then gives the reader its end of file.
      dmcheck::list_reader reader("/proc/self/fd/" + std::to_string(ends[0]), &no_stop);
      ::close(ends[1]);
      ends[1] = -1;
      if (reader.size()) fail("a size for a pipe", target, 0);
      if (reader.reads_ranges()) fail("ranges of a pipe", target, 0);
      check_reads([&](dmcheck::byte_buffer& chunk) { return reader.next_chunk(chunk, target); },
                  input, target);
    }
    ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
  }
  return 0;
}
