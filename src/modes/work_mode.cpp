#include "modes/work_mode.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/file_replace.hpp"
#include "input/work_file.hpp"
#include "records/checkpoint.hpp"
#include "records/result_record.hpp"
#include "sieve/sieve.hpp"

namespace dmcheck {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The work file, locked (flock) for this worker's whole run. The lock is on the file itself,
// not on a companion lock file, so that a volunteer's directory holds nothing but the queue.
// Every change replaces the file by a rename, so the lock must move with it: the new file is
// locked before it is renamed in, and the old one only given up after; a worker that opened
// the old file just before the rename, and takes its lock just after, sees that the path
// names another file now and tries that one, which is locked. So whoever holds the lock holds
// the file at the path.
class locked_work_file {
 public:
  explicit locked_work_file(const std::string& path) : path_(path), target_(link_target(path)) {
    lock_the_file_at_path();
    // A temporary file left by a worker killed while it replaced the file.
    if (::unlink(temporary().c_str()) != 0 && errno != ENOENT) {
      throw fail("cannot remove '" + temporary() + "'", errno);
    }
  }
  ~locked_work_file() { ::close(fd_); }
  locked_work_file(const locked_work_file&) = delete;
  locked_work_file& operator=(const locked_work_file&) = delete;

  // The file's text now (someone may have edited it: it is read afresh each time).
  std::string read() {
    struct stat held {};
    struct stat at_path {};
    // Replaced behind our back (an editor that saves by renaming): that file is the queue now.
    if (::fstat(fd_, &held) != 0 || ::stat(target_.c_str(), &at_path) != 0 ||
        !same_file(held, at_path)) {
      ::close(fd_);
      fd_ = -1;
      lock_the_file_at_path();
    }
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw fail("cannot read work file '" + path_ + "'", errno);
      if (got == 0) return text;
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
      if (text.size() > max_work_file_size) {
        throw failure(exit_bad_input, "work file '" + path_ + "' is larger than " +
                                          std::to_string(max_work_file_size >> 20) +
                                          " MiB: not a queue of assignments");
      }
    }
  }

  // Replaces the file's text atomically and durably: a temporary file in the same directory,
  // written, flushed, given the file's mode and locked, renamed over the file, and the
  // directory flushed.
  void replace(std::string_view text) {
    struct stat held {};
    const mode_t mode = ::fstat(fd_, &held) == 0 ? (held.st_mode & 07777) : 0644;
    const int fd = replace_file_kept_open(temporary(), target_, text, [mode](int written) {
      if (::flock(written, LOCK_EX | LOCK_NB) != 0) return errno;
      return ::fchmod(written, mode) == 0 ? 0 : errno;
    });
    if (fd < 0) {
      throw fail("cannot write work file '" + path_ + "' (through '" + temporary() + "')", -fd);
    }
    ::close(fd_);
    fd_ = fd;
    if (const int sync_error = sync_directory(directory_of(target_)); sync_error != 0) {
      throw fail("cannot flush the directory of work file '" + path_ + "'", sync_error);
    }
  }

 private:
  failure fail(const std::string& what, int error) const {
    return failure(exit_failure, what + ": " + system_reason(error));
  }

  std::string temporary() const { return target_ + ".tmp"; }

  void lock_the_file_at_path() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) throw fail("cannot open work file '" + path_ + "'", errno);
      struct stat held {};
      if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        ::close(fd);
        throw failure(exit_failure, "work file '" + path_ + "' is not a regular file");
      }
      int locked = 0;
      while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
      }
      if (locked != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
          throw failure(exit_failure,
                        "work file '" + path_ + "' is in use by another worker (it is locked)");
        }
        throw fail("cannot lock work file '" + path_ + "'", error);
      }
      struct stat at_path {};
      if (::stat(target_.c_str(), &at_path) == 0 && same_file(held, at_path)) {
        fd_ = fd;
        return;
      }
      ::close(fd);
    }
    throw failure(exit_failure, "cannot lock work file '" + path_ + "': it keeps being replaced");
  }

  std::string path_;    // as given, for messages
  std::string target_;  // the file behind any symbolic links, which the renames replace
  int fd_ = -1;
};

// Whether the result log holds a record of exactly this search (its exponent, range
// and sieve limit): written by a worker killed before it removed the assignment's line.
bool records_this_search(const search_settings& search) {
  // Anything but a regular file (a FIFO, say) is left to the search, which says what it is.
  return dmcheck::result_log_holds([&search](const result_record& record) {
           return record.n == search.n && record.k_begin == search.k_begin &&
                  record.k_end == search.k_end && record.sieve_limit == search.sieve_limit;
         })
      .value_or(false);
}

std::string resume_with(const void* context, std::uint64_t) {
  return *static_cast<const std::string*>(context);
}

// The search of an assignment, as dmcheck search N KMIN KMAX with the work command's options
// would run it: with its default checkpoint in the working directory.
search_settings search_of(const work_settings& settings, const work_assignment& assignment) {
  search_settings search;
  search.n = assignment.n;
  search.k_begin = assignment.k_min;
  search.k_end = assignment.k_max;
  search.sieve_limit = assignment.sieve_limit.value_or(default_sieve_limit(assignment.n));
  search.engine = settings.engine;
  search.threads = settings.threads;
  search.quiet = settings.quiet;
  search.version = settings.version;
  search.names = settings.names;
  search.checkpoint_path =
      default_checkpoint_name(assignment.n, assignment.k_min, assignment.k_max);
  search.resume_command = resume_with;
  search.resume_context = &settings.resume_command;
  return search;
}

// Runs the assignment on line, or only sees that an earlier worker completed it. Returns the
// search's status; failures name the line.
int run_assignment(const work_settings& settings, const work_line& line) {
  const search_settings search = search_of(settings, *line.assignment);
  const std::string where = settings.path + ":" + std::to_string(line.number);
  struct stat info {};
  // With a checkpoint there, the search itself resumes it and writes its record only once.
  if (::lstat(search.checkpoint_path.c_str(), &info) != 0 && records_this_search(search)) {
    // A kill just after the checkpoint's removal may have left its lock file: taken and
    // given up, it goes.
    if (::lstat((link_target(search.checkpoint_path) + ".lock").c_str(), &info) == 0) {
      const checkpoint_lock left_over(search.checkpoint_path);
    }
    std::fprintf(stderr,
                 "dmcheck: %s: '%s' already holds the record of k in %s at N = %u; the line is "
                 "removed\n",
                 where.c_str(), result_log_name, range_text(search.k_begin, search.k_end).c_str(),
                 search.n);
    return exit_complete;
  }
  std::fprintf(stderr, "dmcheck: %s: running '%.*s'\n", where.c_str(),
               static_cast<int>(line.text.size()), line.text.data());
  try {
    return settings.run_search(search);
  } catch (const failure& error) {
    throw failure(error.status(), where + ": " + error.what(), error.usage());
  }
}

// Removes the first line that reads done from the file, as it is now.
void remove_line(locked_work_file& file, const std::string& done, const std::string& path) {
  std::string text = file.read();
  for (const work_line& line : work_file_lines(text)) {
    if (line.text != done) continue;
    text.erase(line.begin, line.end - line.begin);
    file.replace(text);
    return;
  }
  std::fprintf(stderr, "dmcheck: '%s' no longer holds the line '%s' of the assignment done\n",
               path.c_str(), done.c_str());
}

}  // namespace

int run_work_file(const work_settings& settings, const std::atomic<int>& stop) {
  locked_work_file file(settings.path);
  const sieve_limit_bounds bounds{min_sieve_limit, max_sieve_limit};
  for (;;) {
    const std::string text = file.read();
    // Every line checked before the next assignment starts: the volunteer may add lines.
    const std::vector<work_line> lines = read_work_file(text, settings.path, bounds);
    const auto next = std::find_if(lines.begin(), lines.end(),
                                   [](const work_line& line) { return line.assignment; });
    if (next == lines.end()) {
      std::fprintf(stderr, "dmcheck: no assignment left in '%s'\n", settings.path.c_str());
      return exit_complete;
    }
    if (const int status = run_assignment(settings, *next); status != exit_complete) {
      return status;
    }
    remove_line(file, std::string(next->text), settings.path);
    if (const int signal_number = stop.load(); signal_number != 0) {
      throw failure(128 + signal_number, std::string("interrupted by ") +
                                             signal_name(signal_number) + " after " +
                                             settings.path + ":" + std::to_string(next->number) +
                                             " was done; resume with: " + settings.resume_command);
    }
  }
}

}  // namespace dmcheck
