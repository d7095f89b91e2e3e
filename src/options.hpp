// The command line: dmcheck [OPTIONS] LIST.
#pragma once

#include <optional>
#include <string>

#include "engine.hpp"

namespace dmcheck {

struct options {
  std::string list_path;  // "-" is standard input
  engine_name engine = engine_name::automatic;
  std::optional<unsigned> threads;  // unset: every CPU this process may run on
  bool quiet = false;
  std::optional<bool> progress;  // unset: decided by what the standard streams are
  bool self_test = false;
  bool help = false;
  bool version = false;
};

inline constexpr unsigned max_threads = 1024;

// Throws failure with exit_usage and the reason on a malformed command line.
options parse_options(int argc, char** argv);

// The --help text.
const char* help_text();

}  // namespace dmcheck
