// Work mode: the assignments of a work file (input/work_file.hpp) run one after another as
// searches, each line removed from the file once its record is written, so that a volunteer
// can stop and restart at will, or be killed at any moment, and send back dm_results.jsonl
// with each assignment's record exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engines/engine_name.hpp"
#include "modes/search_mode.hpp"

namespace dmcheck {

// The run_basics apply to every assignment's search (its status drawn by run_search).
struct work_settings : run_basics {
  std::string path;  // the work file
  std::string version;

  // Runs one search and returns its status, as search_range does: the command line puts the
  // live status around it.
  std::function<int(const search_settings&)> run_search;
  // The command that goes on after a stop: the same work command.
  std::string resume_command;
};

// Runs the work file's assignments until none is left (0), a search or a file fails (1,
// or failure thrown), a line is not an assignment (failure with exit_bad_input before the
// next assignment starts) or a stop request comes (failure with 128 + the signal number).
// The file is locked for the whole run: a second worker on it fails at once, with exit_failure.
int run_work_file(const work_settings& settings, const std::atomic<int>& stop);

}  // namespace dmcheck
