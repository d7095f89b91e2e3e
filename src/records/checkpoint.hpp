// The checkpoint of a search: how far a range has got, kept in a small text file that is
// replaced atomically, so that a run stopped at any moment (a signal, SIGKILL, a power cut)
// resumes from the last one written and never skips or repeats a find.
//
// The file is key=value lines a searcher can read, ending in a CRC-32 (as zlib computes it)
// of everything before that line. A search of MM13 for k in [0, 10^9), after its first
// 22176000 k (the known factor q = 338193759479 among them):
//
//   dmcheck checkpoint 1
//   version=0.1.0
//   exponent=13
//   k_min=0
//   k_max=1000000000
//   sieve_limit=1048576
//   done_below=22176000
//   candidates=866568
//   seconds=0.078
//   factors=20644229
//   crc32=1cc79816
//
// Check by hand: head -n -1 FILE | python3 -c 'import sys, zlib;
// print("%08x" % zlib.crc32(sys.stdin.buffer.read()))'
//
// A checkpoint is saved only while its checkpoint_lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sieve/sieve.hpp"

namespace dmcheck {

// The layout of the file; a checkpoint of another program version in this layout is read.
inline constexpr unsigned checkpoint_format = 1;

// What a checkpoint belongs to: a resumed search must be the same search.
struct checkpoint_search {
  std::uint32_t n = 0;
  std::uint64_t k_begin = 0;  // the range (a part's own sub-range)
  k_bound k_end = 0;          // up to 2^64
  std::uint64_t sieve_limit = 0;
  bool operator==(const checkpoint_search&) const = default;
};

struct checkpoint {
  checkpoint_search search;
  std::string version;                 // of the program that wrote it: printable, no line feed
  k_bound done_below = 0;              // every k in [k_begin, done_below) is done; up to k_end
  std::uint64_t candidates = 0;        // tested below done_below
  std::vector<std::uint64_t> factors;  // the finds below done_below, ascending, each once
  double seconds = 0;                  // spent so far, over all runs (kept to the millisecond)
  bool operator==(const checkpoint&) const = default;
};

// dm_search_N_KMIN_KMAX.ckp, in decimal (KMAX may be 18446744073709551616).
std::string default_checkpoint_name(std::uint32_t n, std::uint64_t k_begin, k_bound k_end);

// The text of the file. Throws std::invalid_argument for a checkpoint that could not be read
// back: a range that is empty or past 2^64, done_below outside it, factors out of order or
// not below done_below, a negative or non-finite time, a version with a control character.
std::string checkpoint_text(const checkpoint& c);

// Reads the text back, as written by checkpoint_text; path names the file in messages.
// Throws failure (exit_failure) for a text that is truncated, fails its checksum, is in
// another format or does not hold a valid checkpoint.
checkpoint parse_checkpoint(std::string_view text, const std::string& path);

// The checkpoint at path: nothing when there is none; otherwise it must be valid and belong
// to expected, or failure (exit_failure) is thrown, naming the file, what is wrong and how to
// start afresh.
std::optional<checkpoint> load_checkpoint(const std::string& path,
                                          const checkpoint_search& expected);

// Replaces the checkpoint at path with c, atomically and durably: written to path.tmp in the
// same directory, flushed, renamed over path, and the directory flushed. Throws failure
// (exit_failure, "cannot write checkpoint 'PATH': REASON"); the old checkpoint is then
// intact and no temporary file is left.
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
  int fd_ = -1;
};

}  // namespace dmcheck
