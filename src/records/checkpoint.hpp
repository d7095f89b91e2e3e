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
// That is format 1, which this program still reads. Format 2, read too, names itself
// "dmcheck checkpoint 2" and has two more lines after factors=: the engine's Montgomery width
// and the witnesses found so far (records/witness.hpp), as K:X64 pairs in ascending k, e.g.
//
//   montgomery_bits=156
//   witnesses=20001764:0000002b8cf4bd9c,20002208:00000032889ad13d,...
//
// then the checksum line as above. Format 3, which it writes, names itself "dmcheck
// checkpoint 3" and has one more line after witnesses=: the user whose key selected the
// witnesses (records/witness.hpp), empty for none, e.g.
//
//   witness_user=alice
//
// A format 2 checkpoint is read as one of no user.
//
// A checkpoint is saved only while its checkpoint_lock is held.
//
// A checkpoint path that is a symbolic link is written through: every save makes its
// temporary file beside the link's target and renames it over the target, so the link stays
// and keeps pointing at the checkpoint; the lock is the target's, and the end of the search
// removes the target (the link is left, dangling, for the next search to write through).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/k_bound.hpp"
#include "common/unique_fd.hpp"
#include "records/witness.hpp"

namespace dmcheck {

// The layout of the file; a checkpoint of another program version in this layout is read.
// Format 2 adds the witnesses found so far (montgomery_bits= and witnesses= after factors=),
// format 3 the user they were selected for (witness_user=); format 2 is still read, as one of
// no user, and format 1, without witnesses, is read and written again for a search resumed
// from one, whose record then has no witnesses.
inline constexpr unsigned checkpoint_format = 3;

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
  // The witnesses below done_below (records/witness.hpp), selected at the witness bits of
  // [k_begin, done_below): the record of that part, or of the whole range once done, holds
  // exactly these. A format 1 checkpoint has none.
  bool has_witnesses = false;
  unsigned montgomery_bits = 0;
  std::vector<witness> witnesses;  // ascending k
  // The user whose key (witness_key) selected them: "" for none, and in formats 1 and 2.
  std::string witness_user;
  bool operator==(const checkpoint&) const = default;
};

// dm_search_N_KMIN_KMAX.ckp, in decimal (KMAX may be 18446744073709551616).
std::string default_checkpoint_name(std::uint32_t n, std::uint64_t k_begin, k_bound k_end);

// A file the search writes besides its checkpoint, and what it is, for a message.
struct other_file {
  std::string path;
  std::string what;  // "the factor log"
};

// Why path cannot hold a checkpoint, or "" when it can: a file there that is not a regular
// file (a device such as /dev/null, a FIFO, a directory), a checkpoint or lock file that
// is one of others, or a lock file that is the checkpoint itself. Files that exist are compared as
// files (a hard link is the same file); otherwise names are compared once links and the directory
// part are resolved.
std::string checkpoint_path_problem(const std::string& path, const std::vector<other_file>& others);

// What no checksum can vouch for in a checkpoint read back: every find is confirmed by the
// reference engine, and the count of candidates must be possible (no fewer than the finds,
// no more than the k done). Throws failure (exit_failure), as for a corrupt checkpoint.
// False, with the checkpoint neither confirmed nor refused, when a stop request (non-zero
// stop) came first: at a large exponent one find takes the reference engine hours.
bool confirm_checkpoint(const checkpoint& c, const std::string& path, const std::atomic<int>& stop);

// The text of the file. Throws failure (exit_failure, "checkpoint not written: REASON") for
// a checkpoint that could not be read back: a range that is empty or past 2^64, done_below outside
// it, factors or witnesses out of order or not below done_below, a witness that the witness bits
// of the part done would not select under the key of its user, a user that is not a name, a
// negative or non-finite time, a version with a control character.
std::string checkpoint_text(const checkpoint& c);

// Reads the text back, as written by checkpoint_text; path names the file in messages.
// Throws failure (exit_failure) for a text that is truncated, fails its checksum, is in
// another format or does not hold a valid checkpoint. A text that does not start as a
// checkpoint does is someone else's file: its message names another path, never removal.
checkpoint parse_checkpoint(std::string_view text, const std::string& path);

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
