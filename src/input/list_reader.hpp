// Reads a candidate list in chunks of whole reads (see read_cut.hpp), which their users
// split into reads with for_each_read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_fd.hpp"
#include "input/byte_buffer.hpp"
#include "input/read_cut.hpp"

namespace dmcheck {

// A chunk holds at most its target size (at least this) plus this many bytes.
inline constexpr std::size_t max_chunk_overshoot = 4096;

// A stretch of a regular list from one read boundary to another, planned from a few bytes
// around its end, so that the threads that test it can read it too, side by side.
struct list_range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool last = false;    // the list ends with it
  std::string failure;  // reading failed just past it, for this reason
};

enum class chunk_end {
  more,     // further chunks follow
  last,     // the list ends after this chunk
  failed,   // reading failed after this chunk; error() says why
  stopped,  // a stop was requested while waiting for input
};

class list_reader {
 public:
  // Opens path for reading ("-" is standard input); throws failure (status 1) naming the
  // path when it cannot. A non-zero value in *stop (if given) ends a wait for input, as does
  // true in *abandoned: the run has ended without what is still to come.
  explicit list_reader(const std::string& path, const std::atomic<int>* stop = nullptr,
                       const std::atomic<bool>* abandoned = nullptr);
  list_reader(const list_reader&) = delete;
  list_reader& operator=(const list_reader&) = delete;

  // Replaces chunk with the next whole reads, about target bytes of them, or fewer when a
  // pipe has nothing more to give right now.
  chunk_end next_chunk(byte_buffer& chunk, std::size_t target);

  // Whether chunks are planned as ranges and read by whichever thread tests them: a regular
  // file opened by path (standard input keeps plain reads, which leave its offset where a
  // line loop would).
  bool reads_ranges() const { return regular_file_ && owned_.get() >= 0; }
  // Plans the next range of about target bytes, reading only around its end.
  chunk_end next_range(list_range& range, std::size_t target);
  // Where the next range will begin: the bytes planned so far.
  std::uint64_t bytes_planned() const { return next_range_begin_; }
  // Replaces chunk with the bytes of range. Failed, with the reason in error, when they
  // cannot all be read or the list shrank; chunk then holds the whole reads before that.
  // Any thread may call it while others do.
  chunk_end read_range(const list_range& range, byte_buffer& chunk, std::string& error) const;

  const std::string& error() const { return error_; }
  // The list's size when it is a regular file.
  std::optional<std::uint64_t> size() const { return size_; }

 private:
  enum class fill_result { data, end_of_file, stopped, failed };
  fill_result read_more(std::size_t wanted);
  bool input_pending() const;

  std::string path_;
  const std::atomic<int>* stop_;
  const std::atomic<bool>* abandoned_;
  unique_fd owned_;  // the file opened by path; none for standard input
  int fd_ = -1;      // the one read: owned_'s or standard input
  bool regular_file_ = false;
  std::optional<std::uint64_t> size_;
  std::uint64_t bytes_read_ = 0;
  byte_buffer pending_;  // read from the file, not yet handed out; starts a read
  std::uint64_t next_range_begin_ = 0;
  std::uint64_t known_size_ = 0;  // the regular file's size when last looked at
  bool eof_ = false;
  std::string error_;
};

}  // namespace dmcheck
