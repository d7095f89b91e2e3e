#include "input/list_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/failure.hpp"

namespace dmcheck {

namespace {
// How often a wait on a pipe or terminal looks at the stop request.
constexpr int stop_poll_milliseconds = 100;

std::string read_failure(const std::string& path, int error) {
  return "cannot read candidate list '" + path + "': " + system_reason(error);
}

// What is left of a list cut short while it was read: the terms that were there are lost to
// this run, so it must not end as if the list had been checked whole.
std::string shrink_failure(const std::string& path, std::uint64_t bytes_read, std::uint64_t size) {
  return "candidate list '" + path + "' shrank while it was read (" + std::to_string(bytes_read) +
         " of " + std::to_string(size) + " bytes)";
}

// Bytes looked at past a planned range's nominal end to find the line feed that ends it.
constexpr std::size_t cut_window = max_chunk_overshoot;

// Reads up to count bytes at offset; returns how many came before the end of the file or an
// error (then errno says which; *failed is set).
std::size_t read_at(int fd, char* data, std::size_t count, std::uint64_t offset, bool* failed) {
  std::size_t done = 0;
  *failed = false;
  while (done < count) {
    const ssize_t got = ::pread(fd, data + done, count - done, static_cast<off_t>(offset + done));
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      *failed = true;
      break;
    }
  }
  return done;
}

// Where the line that holds byte end - 1 starts, or begin (a read boundary) if that is later;
// nothing when those bytes cannot all be read (*failed tells an error from a shorter file).
std::optional<std::uint64_t> line_start_after(int fd, std::uint64_t begin, std::uint64_t end,
                                              bool* failed) {
  char block[cut_window];
  while (end > begin) {
    const std::size_t length =
        static_cast<std::size_t>(end - begin < sizeof block ? end - begin : sizeof block);
    if (read_at(fd, block, length, end - length, failed) < length) return std::nullopt;
    if (const void* newline = ::memrchr(block, '\n', length); newline != nullptr) {
      return end - length + static_cast<std::size_t>(static_cast<const char*>(newline) - block) + 1;
    }
    end -= length;
  }
  return begin;
}
}  // namespace

list_reader::list_reader(const std::string& path, const std::atomic<int>* stop,
                         const std::atomic<bool>* abandoned)
    : path_(path), stop_(stop), abandoned_(abandoned) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
  } else {
    owned_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    fd_ = owned_.get();
    if (fd_ < 0) {
      throw failure(exit_failure,
                    "cannot open candidate list '" + path + "': " + system_reason(errno));
    }
  }
  struct stat status {};
  // A size of 0 may be no size at all (/proc, some network and FUSE file systems): such a
  // file is read like a pipe, to its end, so that content it has is never taken as empty.
  if (::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    regular_file_ = true;
    size_ = static_cast<std::uint64_t>(status.st_size);
    known_size_ = *size_;
  }
}

// Whether a pipe or terminal has data waiting now (a regular file always does).
bool list_reader::input_pending() const {
  if (regular_file_) return true;
  pollfd wanted{fd_, POLLIN, 0};
  return ::poll(&wanted, 1, 0) > 0;
}

// Appends up to wanted bytes to pending_. Pipes and terminals may block for ever, so they
// are waited on in short slices in which a stop request is seen.
list_reader::fill_result list_reader::read_more(std::size_t wanted) {
  for (;;) {
    if (stop_ != nullptr && !regular_file_) {
      if (stop_->load(std::memory_order_relaxed) != 0) return fill_result::stopped;
      if (abandoned_ != nullptr && abandoned_->load(std::memory_order_relaxed)) {
        return fill_result::stopped;
      }
      pollfd wanted_fd{fd_, POLLIN, 0};
      const int ready = ::poll(&wanted_fd, 1, stop_poll_milliseconds);
      // A signal to this thread ends the poll early: look at the stop request again rather
      // than go on to a read() that would wait for input.
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    }
    const std::size_t old_size = pending_.size();
    pending_.resize(old_size + wanted);
    const ssize_t got = ::read(fd_, pending_.data() + old_size, wanted);
    pending_.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) {
      bytes_read_ += static_cast<std::uint64_t>(got);
      return fill_result::data;
    }
    if (got == 0) {
      if (size_ && bytes_read_ < *size_) {
        error_ = shrink_failure(path_, bytes_read_, *size_);
        return fill_result::failed;
      }
      return fill_result::end_of_file;
    }
    if (errno == EINTR) continue;
    error_ = read_failure(path_, errno);
    return fill_result::failed;
  }
}

chunk_end list_reader::next_range(list_range& range, std::size_t target) {
  range.begin = next_range_begin_;
  range.last = false;
  range.failure.clear();
  target = target > cut_window ? target : cut_window;
  if (range.begin + target >= known_size_) {
    // A list that grew is read on, as a line loop would.
    struct stat status {};
    if (::fstat(fd_, &status) == 0 && static_cast<std::uint64_t>(status.st_size) > known_size_) {
      known_size_ = static_cast<std::uint64_t>(status.st_size);
    }
  }
  if (range.begin + target >= known_size_) {
    range.end = known_size_ > range.begin ? known_size_ : range.begin;
    range.last = true;
  } else {
    // Cut just after the first line feed from the nominal end on: a read starts there.
    const std::uint64_t from = range.begin + target - 1;
    char window[cut_window];
    bool failed = false;
    const std::size_t got = read_at(fd_, window, sizeof window, from, &failed);
    const void* newline = std::memchr(window, '\n', got);
    if (failed) {
      range.end = from;  // the reader of the range keeps its whole reads
      range.failure = read_failure(path_, errno);
    } else if (newline != nullptr) {
      range.end = from + static_cast<std::size_t>(static_cast<const char*>(newline) - window) + 1;
    } else if (got < sizeof window) {
      range.end = from + got;  // the list ends in a last line without a line feed
      range.last = true;
    } else if (const auto line_start = line_start_after(fd_, range.begin, from, &failed)) {
      // Within a line longer than the window: the first read boundary past from.
      range.end = read_boundary_from(*line_start, from + 1);
    } else {
      range.end = from;
      if (failed) {
        range.failure = read_failure(path_, errno);
      } else {
        range.last = true;  // the list shrank; the range's reader says so
      }
    }
  }
  next_range_begin_ = range.end;
  if (!range.failure.empty()) return chunk_end::failed;
  return range.last ? chunk_end::last : chunk_end::more;
}

chunk_end list_reader::read_range(const list_range& range, byte_buffer& chunk,
                                  std::string& error) const {
  const std::size_t length = static_cast<std::size_t>(range.end - range.begin);
  chunk.resize(length);
  bool failed = false;
  const std::size_t got = read_at(fd_, chunk.data(), length, range.begin, &failed);
  if (failed) {
    error = read_failure(path_, errno);
  } else if (got < length || (range.last && size_ && range.end < *size_)) {
    error = shrink_failure(path_, range.begin + got, size_.value_or(0));
  } else if (!range.failure.empty()) {
    error = range.failure;
  } else {
    return range.last ? chunk_end::last : chunk_end::more;
  }
  chunk.resize(whole_reads_end({chunk.data(), got}));
  return chunk_end::failed;
}

chunk_end list_reader::next_chunk(byte_buffer& chunk, std::size_t target) {
  chunk_end end = chunk_end::more;
  while (!eof_) {
    const std::size_t cut = whole_reads_end(pending_.view());
    if (pending_.size() >= target && cut > 0) break;
    // A slow pipe (a sieve feeding us) gets its terms tested as they come.
    if (cut > 0 && !input_pending()) break;
    const fill_result result =
        read_more(target > pending_.size() ? target - pending_.size() : max_read_length);
    if (result == fill_result::end_of_file) {
      eof_ = true;
    } else if (result == fill_result::stopped) {
      end = chunk_end::stopped;
      break;
    } else if (result == fill_result::failed) {
      end = chunk_end::failed;
      break;
    }
  }
  // At the end of the file the last read may be short; otherwise hand out whole reads only.
  if (end == chunk_end::failed) {
    // What was read completely before the error is still checked, as a line loop would.
    chunk.assign(pending_.data(), whole_reads_end(pending_.view()));
    pending_.clear();
    return end;
  }
  if (end == chunk_end::stopped) {
    chunk.clear();
    return end;
  }
  const std::size_t cut = eof_ ? pending_.size() : whole_reads_end(pending_.view());
  chunk.swap(pending_);
  pending_.assign(chunk.data() + cut, chunk.size() - cut);
  chunk.resize(cut);
  return eof_ && pending_.empty() ? chunk_end::last : chunk_end::more;
}

}  // namespace dmcheck
