#include "modes/work_mode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/file_replace.hpp"
#include "common/lock_file.hpp"
#include "input/work_file.hpp"
#include "modes/work_file_update.hpp"
#include "records/checkpoint_file.hpp"
#include "records/result_record.hpp"
#include "sieve/sieve.hpp"

namespace dmcheck {
namespace {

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
  static_cast<run_basics&>(search) = settings;
  search.n = assignment.n;
  search.k_begin = assignment.k_min;
  search.k_end = assignment.k_max;
  search.sieve_limit = assignment.sieve_limit.value_or(default_sieve_limit(assignment.n));
  search.version = settings.version;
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
    if (::lstat(lock_file_name(search.checkpoint_path).c_str(), &info) == 0) {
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
void remove_line(const work_file_names& names, work_file_lock& lock, const std::string& done) {
  const bool removed = change_work_file(names, lock, [&done](const std::string& text) {
    std::optional<std::string> rest;
    for (const work_line& line : work_file_lines(text)) {
      if (line.text != done) continue;
      rest = text;
      rest->erase(line.begin, line.end - line.begin);
      break;
    }
    return rest;
  });
  if (!removed) {
    std::fprintf(stderr, "dmcheck: '%s' no longer holds the line '%s' of the assignment done\n",
                 names.given.c_str(), done.c_str());
  }
}

// Before the first assignment: the file is replaced by its own text, as each removal will
// replace it, so that a worker that could not remove a line it has done fails before it runs
// one (a directory it may not write, a full disk) rather than after.
void try_replacing(const work_file_names& names, work_file_lock& lock) {
  change_work_file(names, lock,
                   [](const std::string& text) { return std::optional<std::string>(text); });
}

failure stopped_before(const work_settings& settings, int signal_number, const work_line& line) {
  return failure(128 + signal_number, std::string("interrupted by ") + signal_name(signal_number) +
                                          " before " + settings.path + ":" +
                                          std::to_string(line.number) +
                                          " was started; resume with: " + settings.resume_command);
}

}  // namespace

int run_work_file(const work_settings& settings, const std::atomic<int>& stop) {
  const work_file_names names = work_file_names_of(settings.path);
  // The file is there and readable before a lock file is made beside it.
  read_work_text(names);
  work_file_lock lock(names);
  // A temporary file left by a worker killed while it replaced the file.
  const std::string temporary = temporary_file_name(names.target);
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    throw failure(exit_failure, "cannot remove '" + temporary + "': " + system_reason(errno));
  }
  const sieve_limit_bounds bounds{min_sieve_limit, max_sieve_limit};
  bool replaced_once = false;
  for (;;) {
    lock.follow();
    const std::string text = read_work_text(names);
    // Every line checked before the next assignment starts: the volunteer may add lines.
    const std::vector<work_line> lines = read_work_file(text, settings.path, bounds);
    const auto next = std::find_if(lines.begin(), lines.end(),
                                   [](const work_line& line) { return line.assignment; });
    if (next == lines.end()) {
      std::fprintf(stderr, "dmcheck: no assignment left in '%s'\n", settings.path.c_str());
      return exit_complete;
    }
    if (!replaced_once) {
      try_replacing(names, lock);
      replaced_once = true;
    }
    if (const int signal_number = stop.load(); signal_number != 0) {
      throw stopped_before(settings, signal_number, *next);
    }
    if (const int status = run_assignment(settings, *next); status != exit_complete) {
      return status;
    }
    remove_line(names, lock, std::string(next->text));
    if (const int signal_number = stop.load(); signal_number != 0) {
      throw failure(128 + signal_number, std::string("interrupted by ") +
                                             signal_name(signal_number) + " after " +
                                             settings.path + ":" + std::to_string(next->number) +
                                             " was done; resume with: " + settings.resume_command);
    }
  }
}

}  // namespace dmcheck
