// The file of a checkpoint (its text: records/checkpoint_format.hpp), which is replaced
// atomically, so that a run stopped at any moment (a signal, SIGKILL, a power cut) resumes
// from the last one written and never skips or repeats a find.
//
// A checkpoint is saved only while its checkpoint_lock is held.
//
// A checkpoint path that is a symbolic link is written through: every save makes its
// temporary file beside the link's target and renames it over the target, so the link stays
// and keeps pointing at the checkpoint; the lock is the target's, and the end of the search
// removes the target (the link is left, dangling, for the next search to write through).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/k_bound.hpp"
#include "common/outcome.hpp"
#include "common/unique_fd.hpp"
#include "records/checkpoint_format.hpp"

namespace dmcheck {

// dm_search_N_KMIN_KMAX.ckp, in decimal (KMAX may be 18446744073709551616).
std::string default_checkpoint_name(std::uint32_t n, std::uint64_t k_begin, k_bound k_end);

// A file the search writes besides its checkpoint, and what it is, for a message.
struct other_file {
  std::string path;
  std::string what;  // "the factor log"
};

// Why path cannot hold a checkpoint, or nothing when it can: a file there that is not a regular
// file (a device such as /dev/null, a FIFO, a directory), a checkpoint or lock file that
// is one of others, or a lock file that is the checkpoint itself. Files that exist are compared as
// files (a hard link is the same file); otherwise names are compared once links and the directory
// part are resolved.
problem checkpoint_path_problem(const std::string& path, const std::vector<other_file>& others);

// The checkpoint at path: nothing when there is none; otherwise it must be valid and belong
// to expected, or failure (exit_failure) is thrown, naming the file and what is wrong; only a
// checkpoint that was read and failed its checks is to be removed to start afresh, and only
// then does the message say so (a file that cannot be read gives the system's reason alone).
std::optional<checkpoint> load_checkpoint(const std::string& path,
                                          const checkpoint_search& expected);

// Replaces the checkpoint at path with c, atomically and durably: written to path.tmp in the
// same directory (of the link's target, for a link), flushed, renamed over path, and the directory
// flushed. Throws failure (exit_failure, "cannot write checkpoint 'PATH': REASON"); the old
// checkpoint is then intact and no temporary file is left.
void save_checkpoint(const std::string& path, const checkpoint& c);

// Removes the checkpoint at path (none there is fine) and any temporary file of an
// interrupted save, and flushes the directory. Throws failure (exit_failure) when it
// cannot.
void remove_checkpoint(const std::string& path);

// Exclusive use of the checkpoint at path by this search, for the object's life: a lock
// (flock) on path.lock, which the kernel drops when the process dies, so a killed run leaves
// no stale lock. The checkpoint itself cannot carry the lock, since every save replaces its
// inode. The lock file is removed when the lock is given up.
class checkpoint_lock {
 public:
  // Throws failure (exit_failure) at once when another search holds it ("checkpoint 'PATH'
  // is in use by another search (...)") or the lock file cannot be made.
  explicit checkpoint_lock(const std::string& path);
  ~checkpoint_lock();
  checkpoint_lock(const checkpoint_lock&) = delete;
  checkpoint_lock& operator=(const checkpoint_lock&) = delete;

  const std::string& lock_path() const { return lock_path_; }

 private:
  std::string lock_path_;
  unique_fd fd_;
};

}  // namespace dmcheck
