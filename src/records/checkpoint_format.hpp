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
//
// records/checkpoint_file.hpp keeps the file: where it may be, its lock, and its reading,
// replacement and removal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/k_bound.hpp"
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

// Whether text starts as every checkpoint does, as far as it goes: a file that does not is
// someone else's, not to be advised away.
bool starts_as_checkpoint(std::string_view text);

// The refusal of a file at path that is no checkpoint: it names another path, never removal.
failure not_a_checkpoint(const std::string& path);

// The refusal of a checkpoint at path that was read and failed a check (what), which says to
// remove it to start afresh.
failure corrupt_checkpoint(const std::string& path, const std::string& what);

// What the refusal of a checkpoint that may be removed ends in.
inline constexpr const char* checkpoint_start_afresh = "; remove it to start the range afresh";

}  // namespace dmcheck
