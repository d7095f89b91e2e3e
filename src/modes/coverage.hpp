// The coordinator's check of a range: do the result records (records/result_record.hpp) that
// searches left in dm_results.jsonl files (concatenated from many parts and hosts, in any
// order) cover a range of k exactly once, and which factors do they hold?
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/k_bound.hpp"
#include "common/tuning.hpp"
#include "modes/coverage_map.hpp"     // map_scale
#include "records/record_reader.hpp"  // max_record_line, max_skipped_line

namespace dmcheck {

// Reads the records of files ("-" is standard input; a file given again, under any name, is
// read once, not opened again, and noted), keeps those of exponent n that reach into [k_min,
// k_max), confirms each of their factors with the reference engine (a record whose
// confirmation is estimated beyond max_seconds or the memory bound, modes/check_cost.hpp, is
// refused unconfirmed and counts as a malformed line), and writes to out every
// malformed line or record with a false factor (neither counts), every gap, overlap and duplicate
// record (with who searched the records named, when they say), a note for ignored records and
// mixed sieve limits, the factors, the candidates, the candidates of each user (when a record
// names one), a note for the records without witnesses and a verdict as the last line. An
// overlap names at most five of its records and counts the rest. With a map_path, the picture
// of it all is written there too (modes/coverage_map.hpp, its axis of that scale) once the
// report is out.
// Requires k_min < k_max <= 2^64. Returns exit_complete (0) when the range is covered exactly once,
// exit_failure (1) for gaps or overlaps, exit_bad_input (4) when a line is not a record (the
// verdict then cannot stand). Throws failure (exit_failure) for a file that cannot be read or a map
// that cannot be written, and (exit_usage) for a map_path that is one of the files.
int check_coverage(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                   const std::vector<std::string>& files, std::FILE* out,
                   const std::string& map_path = "", map_scale scale = map_scale::linear,
                   double max_seconds = tuning::check_default_max_seconds);

}  // namespace dmcheck
