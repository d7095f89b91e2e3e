/*
 * Turns the argument vector into an options value in one pass from left to right, or throws
 * failure with exit_usage at the first argument it cannot accept. Flags only set fields here, and
 * acting on them is left to the caller. Options that take a value fetch it through one lambda,
 * which may consume the following argument, and pass it to a parser that checks it at once. A
 * repeated option overwrites the earlier one, whereas the first list argument is the one kept.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

#include "failure.hpp"

namespace dmcheck {
namespace {

// The whole text must be digits: from_chars takes no sign or leading space, reports overflow as an
// error, and stops early at "12x", which the end comparison catches. With max_threads at 1024,
// "1024" passes while "0" and "1025" are refused.
unsigned parse_threads(std::string_view value) {
  unsigned threads = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
  if (error != std::errc() || end != value.data() + value.size() || threads < 1 ||
      threads > max_threads) {
    throw failure(exit_usage, "invalid thread count '" + std::string(value) +
                                  "' (a whole number from 1 to " + std::to_string(max_threads) +
                                  ")");
  }
  return threads;
}

engine_name parse_engine(std::string_view value) {
  const auto engine = parse_engine_name(value);
  if (!engine) {
    throw failure(exit_usage,
                  "unknown engine '" + std::string(value) + "' (auto, reference, scalar, ifma)");
  }
  // A known engine can still need instructions this processor lacks, so it is refused here, before
  // any work starts.
  if (!engine_runs_here(*engine)) {
    throw failure(exit_usage, "engine '" + std::string(value) + "' cannot run on this processor");
  }
  return *engine;
}

}  // namespace

const char* help_text() {
  return R"(Usage: dmcheck [OPTIONS] LIST
Checks each term q = 2*k*(2^n-1)+1 of the candidate list LIST ("-": standard input) for
dividing the double Mersenne number 2^(2^n-1)-1, prints every find and appends it to
dm_factors.txt in the working directory.

Options:
  -t, --threads N     test with N threads (default: every CPU this process may use)
  -q, --quiet         print no "testing k" progress lines
      --engine NAME   arithmetic: auto (default), reference (plain GMP, the double-check),
                      scalar, ifma (AVX-512 IFMA); see --version for this CPU's engines
      --progress      live status on standard error (default: on when standard error is a
                      terminal and either standard output is not or --quiet is given)
      --no-progress   no live status
      --self-test     check every engine this CPU can run against the reference and exit
  -h, --help          show this help and exit
  -V, --version       show the version and this CPU's engines and exit
  --                  end of options

Exit status: 0 the whole list was checked and every find logged; 1 a file or stream failed
or a find could not be logged; 2 usage error; 4 a malformed line or mixed exponents;
128+N interrupted by signal N (standard error says how to resume).
)";
}

options parse_options(int argc, char** argv) {
  options parsed;
  bool have_list = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // The value of an option: after '=' (--name=V), glued to a short one (-tV), or the next
    // argument.
    auto value_of = [&](std::string_view name) -> std::string_view {
      if (name.starts_with("--")) {
        // For "--threads=8" the name has 9 characters, so substr(10) leaves "8". "--threads="
        // yields an empty value, not the next argument.
        if (argument.size() > name.size()) return argument.substr(name.size() + 1);
      } else if (argument.size() > name.size()) {
        return argument.substr(name.size());
      }
      if (i + 1 >= argc) {
        throw failure(exit_usage, "option '" + std::string(name) + "' needs a value");
      }
      // i is the loop's own counter, captured by reference, so the value is not parsed again as an
      // argument. It is taken even if it looks like an option: "-t -q" fails on the thread count
      // "-q".
      return argv[++i];
    };
    // The empty test must precede argument[0]. After "--", even "-q" is a list name.
    if (options_ended || argument == "-" || argument.empty() || argument[0] != '-') {
      // Further list arguments are ignored, as they always have been.
      if (!have_list) {
        parsed.list_path = argument;
        have_list = true;
      }
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "-t" || (argument.starts_with("-t") && !argument.starts_with("--"))) {
      parsed.threads = parse_threads(value_of("-t"));
    } else if (argument == "--threads" || argument.starts_with("--threads=")) {
      parsed.threads = parse_threads(value_of("--threads"));
    } else if (argument == "--engine" || argument.starts_with("--engine=")) {
      parsed.engine = parse_engine(value_of("--engine"));
    } else if (argument == "-q" || argument == "--quiet") {
      parsed.quiet = true;
    } else if (argument == "--progress") {
      parsed.progress = true;
    } else if (argument == "--no-progress") {
      parsed.progress = false;
    } else if (argument == "--self-test") {
      parsed.self_test = true;
    } else if (argument == "-h" || argument == "--help") {
      parsed.help = true;
    } else if (argument == "-V" || argument == "--version") {
      parsed.version = true;
    } else {
      throw failure(exit_usage, "unknown option '" + std::string(argument) + "'");
    }
  }
  // Checked after the loop, so --help, --version and --self-test excuse a missing list wherever
  // they stand.
  if (!have_list && !parsed.help && !parsed.version && !parsed.self_test) {
    throw failure(exit_usage, "no candidate list given");
  }
  return parsed;
}

}  // namespace dmcheck
