#include "options.hpp"

#include <string_view>

#include "failure.hpp"

namespace dmcheck {

options parse_options(int argc, char** argv) {
  options parsed;
  bool have_list = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (!options_ended && (argument == "--engine" || argument.starts_with("--engine="))) {
      std::string_view value;
      if (argument == "--engine") {
        if (i + 1 >= argc) throw failure(exit_usage, "--engine needs a value");
        value = argv[++i];
      } else {
        value = argument.substr(std::string_view("--engine=").size());
      }
      const auto engine = parse_engine_name(value);
      if (!engine) {
        throw failure(exit_usage, "unknown engine '" + std::string(value) +
                                      "' (auto, reference, scalar, ifma)");
      }
      if (!engine_runs_here(*engine)) {
        throw failure(exit_usage,
                      "engine '" + std::string(value) + "' cannot run on this processor");
      }
      parsed.engine = *engine;
    } else if (!options_ended && argument.size() > 1 && argument[0] == '-') {
      throw failure(exit_usage, "unknown option '" + std::string(argument) + "'");
    } else if (!have_list) {
      parsed.list_path = argument;
      have_list = true;
    }
    // Further list arguments are ignored, as they always have been.
  }
  if (!have_list) throw failure(exit_usage, usage_line);
  return parsed;
}

}  // namespace dmcheck
