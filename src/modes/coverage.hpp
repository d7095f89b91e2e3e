// The coordinator's check of a range: do the result records that searches left in
// dm_results.jsonl files (concatenated from many parts and hosts, in any order) cover a range
// of k exactly once, and which factors do they hold?
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sieve/sieve.hpp"

namespace dmcheck {

// What the check needs of one result record (see result_record() in search_mode.hpp).
struct range_record {
  std::uint32_t n = 0;
  std::uint64_t k_begin = 0;
  k_bound k_end = 0;
  std::uint64_t sieve_limit = 0;
  std::uint64_t candidates = 0;
  std::vector<std::uint64_t> factors;  // the k of each find, strictly ascending
};

// One line (without its line feed) read as a result record: a JSON object holding exactly the
// fields that result_record() writes, each once, in any order, with JSON whitespace allowed
// between tokens. k values must be canonical decimal strings, k_min < k_max <= 2^64, and the
// factors ascending inside [k_min, k_max). Anything else gives nullopt and, in reason, what
// is wrong (with the byte column for a syntax error).
std::optional<range_record> parse_result_record(std::string_view line, std::string& reason);

// Reads the records of files ("-" is standard input), keeps those of exponent n that reach
// into [k_min, k_max), and writes to out every malformed line, every gap, overlap and
// duplicate record, a note for ignored records and mixed sieve limits, the factors, the
// candidates and a verdict as the last line. Requires k_min < k_max <= 2^64. Returns
// exit_complete (0) when the range is covered exactly once, exit_failure (1) for gaps or
// overlaps, exit_bad_input (4) when a line is not a record (the verdict then cannot stand).
// Throws failure (exit_failure) for a file that cannot be read.
int check_coverage(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                   const std::vector<std::string>& files, std::FILE* out);

}  // namespace dmcheck
