// Search mode: every k of a range [k_begin, k_end) is sieved exactly, and the survivors go
// straight from memory to the engines; finds are printed and logged in ascending k, and a
// complete range leaves a result record for whoever coordinates the ranges.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engines/engine_name.hpp"
#include "modes/run_basics.hpp"
#include "records/result_record.hpp"
#include "run/run_progress.hpp"
#include "sieve/sieve.hpp"

namespace dmcheck {

// The names of run_basics go into the result record, not into the checkpoint.
struct search_settings : run_basics {
  std::uint32_t n = 0;
  std::uint64_t k_begin = 0;  // the range searched (a part's own sub-range)
  k_bound k_end = 0;
  std::uint64_t sieve_limit = 0;
  bool print_candidates = false;  // write the survivors as a list, test nothing
  std::string version;            // of the program, for the result record
  // The checkpoint file ("" keeps none), and the longest time between two of its saves.
  std::string checkpoint_path;
  double checkpoint_interval = 60;
  // How to go on from k: with a checkpoint, the same command line; without, one that searches
  // [k, k_end) with the same options.
  std::string (*resume_command)(const void* context, std::uint64_t k) = nullptr;
  const void* resume_context = nullptr;
};

// Searches the range and returns the exit status: complete (0) or a record not saved (1). A
// non-zero signal number in *stop ends the search early: failure is thrown with 128 + the
// signal number, how far it got and how to go on. Throws failure for unusable files.
int search_range(const search_settings& settings, const std::atomic<int>& stop,
                 run_progress& progress);

// The I-th (from 1) of count consecutive sub-ranges of [begin, end), which together cover it
// exactly once: [begin + L*(I-1)/count, begin + L*I/count) with L = end - begin.
struct k_range {
  std::uint64_t begin;
  k_bound end;
};
k_range part_of(std::uint64_t begin, k_bound end, unsigned index, unsigned count);

}  // namespace dmcheck
