// The command line: dmcheck [--engine NAME] LIST.
#pragma once

#include <string>

#include "engine.hpp"

namespace dmcheck {

struct options {
  std::string list_path;
  engine_name engine = engine_name::automatic;
};

inline constexpr const char* usage_line = "usage: dmcheck [--engine NAME] LIST";

// Throws failure with exit_usage and the reason on a malformed command line.
options parse_options(int argc, char** argv);

}  // namespace dmcheck
