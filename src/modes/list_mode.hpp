// List mode: a candidate list is cut into batches of whole reads, workers classify and test
// them, and they are printed and logged strictly in input order, so the output is byte for
// byte what a one-term-at-a-time run prints, however many threads test.
#pragma once

#include <atomic>
#include <string>

#include "modes/run_basics.hpp"
#include "run/run_progress.hpp"

namespace dmcheck {

struct run_settings : run_basics {
  std::string list_path;  // "-" reads standard input
  // The command that checks a list on standard input as this run does, for the resume hint.
  std::string stdin_command = "dmcheck -";
};

// Checks the list and returns the exit status: complete (0), a find not saved (1) or bad
// input (4). A non-zero signal number in *stop ends the run early: what was read is still
// tested, printed and logged, then failure is thrown with 128 + the signal number and how to
// resume. Throws failure for unusable files and streams.
int check_list(const run_settings& settings, const std::atomic<int>& stop, run_progress& progress);

}  // namespace dmcheck
