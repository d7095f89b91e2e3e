// A lock file beside a file that is replaced by renames (a checkpoint, a work file): the lock
// (flock) cannot be on the file itself, whose every save or edit brings a new inode, so it is
// on "FILE.lock", which the kernel gives up when the process dies. The lock file is removed
// when the lock is given up, so that a directory holds it only while someone works there.
#pragma once

#include <string>

namespace dmcheck {

// The lock file of path: beside the file its symbolic links end at, so that every link to
// one file takes the same lock.
std::string lock_file_name(const std::string& path);

struct lock_attempt {
  int fd = -1;         // >= 0: the lock is taken and held through this descriptor
  bool held = false;   // otherwise: another process holds it
  std::string holder;  // then "process PID on HOST", as the holder wrote it, or "" unknown
  int error = 0;       // otherwise the errno value that stopped it (0: see reason)
  std::string reason;  // what stopped it, for a message
};

// Takes the lock at once or says why not; the lock file is made when missing and, once
// taken, holds "PID HOST" for the message of the next process that tries.
lock_attempt take_lock_file(const std::string& lock_path);

// Gives the lock up: the lock file is removed while still locked, when it is still the one
// at lock_path, and fd closed.
void give_up_lock_file(const std::string& lock_path, int fd);

}  // namespace dmcheck
