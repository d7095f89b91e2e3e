#include "records/record_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "common/failure.hpp"
#include "common/same_file.hpp"

namespace dmcheck {

record_lines::record_lines(std::FILE* in, const std::string& name) : in_(in), name_(name) {
  text_.reserve(max_record_line);  // all a line ever takes
}

std::optional<record_lines::line> record_lines::next() {
  if (given_up_) return std::nullopt;
  text_.clear();
  std::uint64_t length = 0;
  bool any = false;
  for (;;) {
    if (at_ == end_ && !fill()) {
      if (!any) return std::nullopt;
      return line{text_, length, length <= max_record_line, true};
    }
    any = true;
    const char* begin = chunk_.data() + at_;
    const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', end_ - at_));
    const std::size_t take = feed != nullptr ? static_cast<std::size_t>(feed - begin) : end_ - at_;
    if (length + take <= max_record_line) {
      text_.append(begin, take);
    } else {
      text_.clear();
    }
    length += take;
    at_ += take;
    if (feed != nullptr) {
      ++at_;
      return line{text_, length, length <= max_record_line, true};
    }
    if (length > max_skipped_line) {
      given_up_ = true;
      return line{{}, length, false, false};
    }
  }
}

bool record_lines::fill() {
  if (at_end_) return false;
  errno = 0;
  const std::size_t got = std::fread(chunk_.data(), 1, chunk_.size(), in_);
  if (got < chunk_.size()) {
    if (std::ferror(in_) != 0) {
      throw failure(exit_failure,
                    "cannot read '" + name_ + "': " + system_reason(errno != 0 ? errno : EIO));
    }
    at_end_ = true;
  }
  at_ = 0;
  end_ = got;
  return got > 0;
}

namespace {

failure cannot_read(const std::string& name) {
  const int reason = errno;
  return failure(exit_failure, "cannot read '" + name + "': " + system_reason(reason));
}

void note_read_before(const std::string& name, const std::string& first,
                      const std::function<void(const std::string&)>& say) {
  say(first == name ? "note: '" + name + "' is given twice; read once"
                    : "note: '" + name + "' is the same file as '" + first + "'; read once");
}

// Every line of the open file in; returns the number that are not records.
std::size_t read_lines(std::FILE* in, const std::string& name,
                       const std::function<void(const std::string&)>& say,
                       const std::function<void(result_record&&, std::size_t)>& take) {
  std::size_t malformed = 0;
  record_lines lines(in, name);
  std::size_t line_number = 0;
  while (const auto line = lines.next()) {
    ++line_number;
    const std::string where = name + ":" + std::to_string(line_number);
    if (!line->ended) {
      ++malformed;
      say(where + ": not a result record: no line feed in the first " +
          std::to_string(max_skipped_line) + " bytes; the rest of '" + name + "' is not read");
      break;
    }
    std::string reason;
    if (!line->fits) {
      reason = "longer than " + std::to_string(max_record_line) + " bytes";
    } else if (auto record = parse_result_record(line->text, reason)) {
      take(std::move(*record), line_number);
      continue;
    }
    ++malformed;
    say(where + ": not a result record: " + reason);
  }
  return malformed;
}

}  // namespace

const std::string* files_read::before_open(const std::string& name) const {
  struct stat status {};
  const int result = name == "-" ? ::fstat(STDIN_FILENO, &status) : ::stat(name.c_str(), &status);
  if (result != 0) throw cannot_read(name);
  return earlier(name, status);
}

const std::string* files_read::after_open(const std::string& name, std::FILE* in) {
  struct stat status {};
  if (::fstat(::fileno(in), &status) != 0) throw cannot_read(name);
  if (const std::string* first = earlier(name, status)) return first;
  read_.push_back({status, name});
  return nullptr;
}

const std::string* files_read::earlier(const std::string& name, const struct stat& status) const {
  for (const auto& [file, first] : read_) {
    if (same_file(file, status) || (name == "-" && first == "-")) {
      return &first;
    }
  }
  return nullptr;
}

std::size_t read_record_file(const std::string& name, files_read& seen,
                             const std::function<void(const std::string&)>& say,
                             const std::function<void(result_record&&, std::size_t)>& take) {
  if (const std::string* first = seen.before_open(name)) {
    note_read_before(name, *first, say);
    return 0;
  }
  std::FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "r");
  if (in == nullptr) {
    throw failure(exit_failure, "cannot read '" + name + "': " + system_reason(errno));
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(
      in, [](std::FILE* f) { return f == stdin ? 0 : std::fclose(f); });
  if (const std::string* first = seen.after_open(name, in)) {
    note_read_before(name, *first, say);
    return 0;
  }
  try {
    return read_lines(in, name, say, take);
  } catch (const std::bad_alloc&) {
    throw failure(exit_failure, "cannot read '" + name + "': " + system_reason(ENOMEM));
  }
}

}  // namespace dmcheck
