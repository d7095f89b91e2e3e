// The reading of files of result records (dm_results.jsonl, concatenated from many parts and
// hosts) line by line, shared by dmcheck coverage and dmcheck verify: "-" is standard input,
// a file given again under any name is read once, a line too long to be a record is skipped
// without being held, and every line is read with the strict parser parse_result_record.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result_record.hpp"

namespace dmcheck {

// The longest line read as a record, and all the memory a line may take. A record of today's
// fields takes about 250 bytes; one with witnesses also carries up to 2^14 of them,
// ["k","16 hex digits"] pairs of at most 46 bytes each with JSON spacing (736 KiB), and the
// names of a user and a computer: 1 MiB holds them with room to spare.
constexpr std::size_t max_record_line = std::size_t{1} << 20;

// A longer line is skipped to its line feed, but no file of records has a line that does not
// end within this many bytes: past it (/dev/zero, say) the rest of the file is not read.
constexpr std::uint64_t max_skipped_line = std::uint64_t{1} << 30;

// The lines of one stream, read in chunks: a line longer than max_record_line is skipped to
// its line feed without being held, and one that does not end within max_skipped_line ends
// the stream.
class record_lines {
 public:
  record_lines(std::FILE* in, const std::string& name);

  struct line {
    std::string_view text;  // the line without its line feed, when it fits
    std::uint64_t length;
    bool fits;   // length <= max_record_line
    bool ended;  // false: no line feed within max_skipped_line, the stream is left unread
  };

  // The next line, or nullopt at the end of the stream. Throws failure for a read error.
  std::optional<line> next();

 private:
  bool fill();

  std::FILE* in_;
  const std::string& name_;
  std::vector<char> chunk_ = std::vector<char>(std::size_t{64} << 10);
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool given_up_ = false;
  std::string text_;
};

// The files already read, known by device and inode: a file given twice, under any name, or
// standard input given twice or fed from one of the files, is read once. A name is known
// before it is opened, as opening a FIFO or a device again may wait for ever (for a writer
// that has come and gone); the open file is checked once more, in case the name has come to
// stand for another file in between.
class files_read {
 public:
  // The name under which the file named was read before, or nullptr. Throws failure for a
  // name that does not stand for a file.
  const std::string* before_open(const std::string& name) const;

  // The same for the file open as in, which counts as read when it was not read before.
  const std::string* after_open(const std::string& name, std::FILE* in);

 private:
  struct identity {
    struct stat file;
    std::string name;
  };

  const std::string* earlier(const std::string& name, const struct stat& status) const;

  std::vector<identity> read_;
};

// Reads every line of the file named ("-": standard input) unless seen knows it already
// (then only a note goes to say). Each record goes to take with its line number (from 1);
// each line that is not a record goes to say as "NAME:LINE: not a result record: REASON" and
// is counted. Returns that count. Throws failure (exit_failure) for a file that cannot be
// opened or read, naming it and the system's reason.
std::size_t read_record_file(const std::string& name, files_read& seen,
                             const std::function<void(const std::string&)>& say,
                             const std::function<void(result_record&&, std::size_t)>& take);

}  // namespace dmcheck
