#include "modes/work_file_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/bounded_read.hpp"
#include "common/failure.hpp"
#include "common/file_replace.hpp"
#include "common/lock_file.hpp"
#include "common/same_file.hpp"
#include "common/unique_fd.hpp"
#include "common/write_all.hpp"
#include "input/work_file.hpp"

namespace dmcheck {
namespace {

// A worker that may not write beside its file cannot remove the lines it has done: it would
// run the first assignment again at every start.
std::string reason_of(int error, const work_file_names& names) {
  std::string reason = system_reason(error);
  if (error == EACCES || error == EPERM || error == EROFS) {
    reason +=
        " (a worker replaces its work file to remove each line it has done, and needs to "
        "write in its directory '" +
        directory_of(names.target) + "')";
  }
  return reason;
}

failure fail(const std::string& what, int error, const work_file_names& names) {
  return failure(exit_failure, what + ": " + reason_of(error, names));
}

// The file as read: open, so that what others append to it after the read can be found.
struct held_file {
  unique_fd fd;
  struct stat info {};
  std::string text;
};

void open_and_read(const work_file_names& names, held_file& file) {
  file.fd.reset(::open(names.target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd.get() < 0) {
    throw failure(exit_failure,
                  "cannot open work file '" + names.given + "': " + system_reason(errno));
  }
  if (::fstat(file.fd.get(), &file.info) != 0 || !S_ISREG(file.info.st_mode)) {
    throw failure(exit_failure, "work file '" + names.given + "' is not a regular file");
  }
  const int error = read_bounded(file.fd.get(), file.text, max_work_file_size, 0);
  if (error == EFBIG) {
    throw failure(exit_bad_input, "work file '" + names.given + "' is larger than " +
                                      std::to_string(max_work_file_size >> 20) +
                                      " MiB: not a queue of assignments");
  }
  if (error != 0) {
    throw failure(exit_failure,
                  "cannot read work file '" + names.given + "': " + system_reason(error));
  }
}

// The file at the path, locked (flock): its descriptor, for reading only (one for writing
// would count as a writer to the lease that tells whether others still write to the file).
// The file at the path may be replaced between the open and the lock: then the new one.
unique_fd lock_file_at_path(const work_file_names& names) {
  path_lock lock = lock_at_path(names.target, {});
  if (lock.taken()) return std::move(lock.fd);
  if (lock.open_failed) {
    throw failure(exit_failure,
                  "cannot open work file '" + names.given + "': " + system_reason(lock.error));
  }
  if (lock.error == EWOULDBLOCK) {
    throw failure(exit_failure,
                  "work file '" + names.given + "' is in use by another worker (it is locked)");
  }
  if (lock.error != 0) {
    throw failure(exit_failure,
                  "cannot lock work file '" + names.given + "': " + system_reason(lock.error));
  }
  throw failure(exit_failure,
                "cannot lock work file '" + names.given + "': it keeps being replaced");
}

// Whether a process other than this one has the file of fd (open for reading only) open for
// writing: a read lease is granted only when none has. nullopt when the system cannot tell
// (leases are only for the file's owner or a privileged user, and some file systems have none).
std::optional<bool> open_for_writing_elsewhere(int fd) {
  // A lease broken in the moment it is held signals its holder, with SIGIO unless told
  // otherwise, and SIGIO's default is to end the process; SIGURG's is to ignore it.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

// Appends onto to (in append mode, so each piece lands whole after whatever others append)
// what was appended to from past copied: in whole lines, or all of it for the last piece.
int carry_appended(int from, off_t& copied, int to, bool all) {
  std::string rest;
  if (const int error = read_bounded(from, rest, max_work_file_size, copied); error != 0) {
    return error;
  }
  const std::size_t line_end = rest.rfind('\n');
  const std::size_t size = all ? rest.size() : line_end == std::string::npos ? 0 : line_end + 1;
  if (size == 0) return 0;
  if (const int error = write_all(to, rest.data(), size); error != 0) return error;
  copied += static_cast<off_t>(size);
  return 0;
}

// A line appended with `echo ... >> FILE` whose open came before the rename lands in the file
// replaced: what was appended to it past copied is carried over to the new file, again until
// no other process has it open for writing. One that keeps it open is waited for up to 2 s;
// what it writes later is lost to the queue, which standard error says.
int carry_until_quiet(int from, off_t& copied, int to, const work_file_names& names) {
  constexpr int most_pauses = 2000;
  for (int pause = 0;; ++pause) {
    if (const int error = carry_appended(from, copied, to, false); error != 0) return error;
    if (open_for_writing_elsewhere(from) != true) break;
    if (pause == most_pauses) {
      std::fprintf(stderr,
                   "dmcheck: work file '%s' is held open for writing by another process: what "
                   "it writes from now on goes to the file replaced, not to the queue\n",
                   names.given.c_str());
      break;
    }
    const timespec millisecond{0, 1000000};
    ::nanosleep(&millisecond, nullptr);
  }
  return carry_appended(from, copied, to, true);
}

// The replaced file's owner, group and mode, so that a root worker does not take a user's
// file for root. A worker that is not root can only give it a group it is in, or keep its own.
int keep_owner_and_mode(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    [[maybe_unused]] const int group_kept = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

enum class swap_outcome { replaced, edited };

// After an exchange, the file displaced (at temporary) goes back to the path: an edit renamed
// in between the check and the exchange, or the old file when ours could not be completed.
// What was appended to our file in the meantime is carried onto it, and ours removed.
void put_back(const work_file_names& names, const std::string& temporary, unique_fd& ours,
              off_t written) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, names.target.c_str(), RENAME_EXCHANGE) !=
      0) {
    throw fail("cannot put back work file '" + names.given + "' (from '" + temporary + "')", errno,
               names);
  }
  // Read through a descriptor for reading only: this process's own one for writing would
  // count as a writer that has it open.
  const unique_fd from(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  ours.reset();
  const unique_fd back(::open(names.target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
  int error = from.get() < 0 ? errno : back.get() < 0 ? errno : 0;
  off_t copied = written;
  if (error == 0) error = carry_until_quiet(from.get(), copied, back.get(), names);
  if (error == 0 && ::fsync(back.get()) != 0) error = errno;
  if (error != 0) throw fail("cannot write work file '" + names.given + "'", error, names);
  ::unlink(temporary.c_str());
}

// text in a fresh file at temporary, flushed, with the owner, group and mode of old.
unique_fd written_copy(const work_file_names& names, const std::string& temporary,
                       const struct stat& old, const std::string& text) {
  const std::string writing =
      "cannot write work file '" + names.given + "' (through '" + temporary + "')";
  int error = 0;
  unique_fd copy = write_fresh_file(temporary, text, error);
  if (copy.get() < 0) throw fail(writing, error, names);
  if ((error = keep_owner_and_mode(copy.get(), old)) != 0) {
    ::unlink(temporary.c_str());
    throw fail(writing, error, names);
  }
  return copy;
}

// Renames temporary over the target: by an exchange where the file system has one (Linux's
// renameat2), which leaves the file displaced at temporary. Returns whether it exchanged.
bool rename_in(const work_file_names& names, const std::string& temporary) {
  const char* from = temporary.c_str();
  const char* to = names.target.c_str();
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) return true;
  int error = errno;
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EXDEV) {
    if (::rename(from, to) == 0) return false;
    error = errno;
  }
  ::unlink(from);
  throw fail("cannot write work file '" + names.given + "' (through '" + temporary + "')", error,
             names);
}

// Puts text at the path in place of file, which was read as file.text. With an exchange, the
// file displaced is checked to be the one read: an edit an editor saved by renaming in the
// meantime is put back (edited: the change is to be made again on it), never overwritten.
swap_outcome swap_in(const work_file_names& names, work_file_lock& lock, const held_file& file,
                     const std::string& text) {
  const std::string temporary = temporary_file_name(names.target);
  unique_fd ours = written_copy(names, temporary, file.info, text);
  // Locked before anyone can open it at the path, as the file there was.
  unique_fd ours_locked(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (const int error = ours_locked.get() < 0 ? errno : lock_now(ours_locked.get()); error != 0) {
    ::unlink(temporary.c_str());
    throw fail("cannot lock work file '" + names.given + "' (through '" + temporary + "')", error,
               names);
  }
  struct stat at_path {};
  if (::stat(names.target.c_str(), &at_path) != 0 || !same_file(at_path, file.info)) {
    ::unlink(temporary.c_str());
    return swap_outcome::edited;
  }
  const bool exchanged = rename_in(names, temporary);
  ::fcntl(ours.get(), F_SETFL, O_APPEND);
  const off_t written = static_cast<off_t>(text.size());
  struct stat displaced {};
  if (exchanged &&
      (::lstat(temporary.c_str(), &displaced) != 0 || !same_file(displaced, file.info))) {
    put_back(names, temporary, ours, written);
    return swap_outcome::edited;
  }
  off_t copied = static_cast<off_t>(file.text.size());
  int error = carry_until_quiet(file.fd.get(), copied, ours.get(), names);
  const int sync_error = sync_directory(directory_of(names.target));
  // Once more after the flush, which takes milliseconds: for an appender whose open of the old
  // file came before the rename, and whose write after the last look.
  if (error == 0) error = carry_appended(file.fd.get(), copied, ours.get(), true);
  if (error == 0 && ::fsync(ours.get()) != 0) error = errno;
  if (error != 0) {
    // Ours may lack lines appended to the old file, which is still whole: it goes back. Lines
    // carried before the failure may then stand twice in it; none is lost.
    if (exchanged) put_back(names, temporary, ours, written);
    throw fail("cannot write work file '" + names.given + "'", error, names);
  }
  if (exchanged) ::unlink(temporary.c_str());
  lock.move_to(std::move(ours_locked));
  if (sync_error != 0) {
    throw fail("cannot flush the directory of work file '" + names.given + "'", sync_error, names);
  }
  return swap_outcome::replaced;
}

}  // namespace

work_file_names work_file_names_of(const std::string& path) {
  return {path, link_target(path)};
}

work_file_lock::work_file_lock(const work_file_names& names)
    : names_(names), lock_path_(lock_file_name(names.given)) {
  // A lock file that is the work file (a link to it) would lock nothing that stays: every
  // removal brings a new file.
  struct stat lock {};
  struct stat work {};
  if (::stat(lock_path_.c_str(), &lock) == 0 && ::stat(names.target.c_str(), &work) == 0 &&
      same_file(lock, work)) {
    throw failure(exit_failure, "the lock file '" + lock_path_ + "' of work file '" + names.given +
                                    "' is the work file itself: a lock needs a file of its own");
  }
  lock_attempt attempt = take_lock_file(lock_path_);
  if (attempt.fd.get() >= 0) {
    fd_ = std::move(attempt.fd);
    try {
      file_fd_ = lock_file_at_path(names);
    } catch (...) {
      give_up_lock_file(lock_path_, std::move(fd_));
      throw;
    }
    return;
  }
  if (attempt.held) {
    throw failure(exit_failure, "work file '" + names.given + "' is in use by another worker (" +
                                    held_lock_text(attempt, lock_path_) + ")");
  }
  const std::string what = "cannot lock work file '" + names.given + "' with '" + lock_path_ + "'";
  if (attempt.error != 0) throw fail(what, attempt.error, names);
  throw failure(exit_failure, what + ": " + attempt.reason);
}

work_file_lock::~work_file_lock() {
  file_fd_.reset();
  give_up_lock_file(lock_path_, std::move(fd_));
}

void work_file_lock::follow() {
  if (still_at_path(file_fd_.get(), names_.target)) return;
  // The new file is locked before the old one's lock is given up.
  file_fd_ = lock_file_at_path(names_);
}

void work_file_lock::move_to(unique_fd fd) {
  file_fd_ = std::move(fd);
}

std::string read_work_text(const work_file_names& names) {
  held_file file;
  open_and_read(names, file);
  return file.text;
}

bool change_work_file(const work_file_names& names, work_file_lock& lock,
                      const work_text_change& change) {
  // Each try that meets an edit is made again on that edit; only an editor that saves
  // without pause could keep it from ever getting through.
  for (int attempt = 0; attempt < 100; ++attempt) {
    held_file file;
    open_and_read(names, file);
    const std::optional<std::string> text = change(file.text);
    if (!text) return false;
    if (swap_in(names, lock, file, *text) == swap_outcome::replaced) return true;
  }
  throw failure(exit_failure,
                "cannot change work file '" + names.given + "': it keeps being replaced");
}

}  // namespace dmcheck
