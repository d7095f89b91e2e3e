// The locks of files (flock, exclusive), and the lock file beside a file that is replaced by
// renames (a checkpoint, a work file): the lock cannot be on the file itself, whose every save
// or edit brings a new inode, so it is on "FILE.lock", which the kernel gives up when the
// process dies. The lock file is removed when the lock is given up, so that a directory holds
// it only while someone works there.
#pragma once

#include <string>

#include "common/unique_fd.hpp"

namespace dmcheck {

// Every lock of the program is an flock, exclusive, taken through these.

// Takes the lock on fd at once: 0, or the errno value (EWOULDBLOCK: another holds it). One a
// signal interrupted is tried again.
int lock_now(int fd);

// Waits for the lock on fd: 0 or the errno value.
int lock_waiting(int fd);

// How lock_at_path opens the file it locks.
struct lock_opening {
  bool create = false;        // made when missing (mode 0666 less the umask)
  bool writable = false;      // for reading and writing where allowed, else for reading only
  bool regular_only = false;  // anything else refused before it is locked
};

// What lock_at_path got.
struct path_lock {
  unique_fd fd;              // taken, or held by another (EWOULDBLOCK): the file, to look at
  int error = 0;             // else the errno value of the open (open_failed) or of the lock
  bool open_failed = false;  // the file could not be opened
  bool not_regular = false;  // refused, by regular_only
  bool replaced = false;     // the file at the path kept being replaced while it was locked
  bool taken() const { return error == 0 && !not_regular && !replaced; }
};

// Opens the file at path and takes its lock at once. The file at the path may be replaced
// (renamed over, removed) between the open and the lock: then the lock is taken again on the
// path's new file, so that whoever holds the lock holds the file at the path.
path_lock lock_at_path(const std::string& path, lock_opening how);

// The lock file of path: beside the file its symbolic links end at, so that every link to
// one file takes the same lock.
std::string lock_file_name(const std::string& path);

struct lock_attempt {
  unique_fd fd;        // open: the lock is taken and held through this descriptor
  bool held = false;   // otherwise: another process holds it
  std::string holder;  // then "process PID on HOST", as the holder wrote it, or "" unknown
  int error = 0;       // otherwise the errno value that stopped it (0: see reason)
  std::string reason;  // what stopped it, for a message
};

// Takes the lock at once or says why not; the lock file is made when missing and, once
// taken, holds "PID HOST" for the message of the next process that tries.
lock_attempt take_lock_file(const std::string& lock_path);

// Who holds the lock an attempt found held, for the message that the file is in use: "process
// PID on HOST holds its lock 'LOCK'", or "its lock 'LOCK' is held" when that is not known.
std::string held_lock_text(const lock_attempt& attempt, const std::string& lock_path);

// Gives the lock up: the lock file is removed while still locked, when it is still the one
// at lock_path, and fd closed.
void give_up_lock_file(const std::string& lock_path, unique_fd fd);

}  // namespace dmcheck
