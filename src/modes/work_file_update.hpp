// The work file of dmcheck work as its worker holds and changes it: locked by a lock file
// beside it for the worker's whole run, read afresh by name each time (an editor may have
// saved a new file over it), and changed only by replacing its whole text atomically, with
// nothing lost that others wrote meanwhile: lines appended to the file being replaced are
// carried over, and an edit saved by renaming while the change is made gets the change
// made again on it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/unique_fd.hpp"

namespace dmcheck {

// The work file by the name given (for messages) and the file its links end at (the one the
// renames replace).
struct work_file_names {
  std::string given;
  std::string target;
};

work_file_names work_file_names_of(const std::string& path);

// The worker's exclusive use of its work file, for the object's life: a lock (flock) on
// "FILE.lock" beside the file, which no save by renaming, the worker's own or an editor's,
// takes away; and, as workers did before there was a lock file (and as a script may test
// with flock(1)), a lock on the file at the path itself, which every replacement moves to
// the new file before it is renamed in. Throws failure (exit_failure) when another worker
// holds either ("work file 'FILE' is in use by another worker (...)") or it cannot be taken.
class work_file_lock {
 public:
  explicit work_file_lock(const work_file_names& names);
  ~work_file_lock();
  work_file_lock(const work_file_lock&) = delete;
  work_file_lock& operator=(const work_file_lock&) = delete;

  // Locks the file at the path when it is not the one held (an editor renamed a new one in).
  void follow();
  // The lock on the file itself moves to fd, the new file's, locked by the caller.
  void move_to(unique_fd fd);

 private:
  work_file_names names_;
  std::string lock_path_;
  unique_fd fd_;       // the lock file
  unique_fd file_fd_;  // the file at the path
};

// The file's whole text now. Throws failure: exit_failure when it cannot be opened or read or
// is not a regular file, exit_bad_input when it is larger than max_work_file_size.
std::string read_work_text(const work_file_names& names);

// What a change makes of the file's text: the new text, or nullopt to leave it as it is.
using work_text_change = std::function<std::optional<std::string>(const std::string& text)>;

// Replaces the file's text with change(its text now), atomically and durably: a temporary file
// beside it ("FILE.tmp") given the file's owner, group (as far as this user may) and mode,
// written, flushed, locked in lock's place and renamed in. Returns false when change left the text
// as it was. Throws failure (exit_failure) naming the file and the system's reason.
bool change_work_file(const work_file_names& names, work_file_lock& lock,
                      const work_text_change& change);

}  // namespace dmcheck
