// The command line, read from one table of options (option_table): each row names an option,
// the modes that take it, whether it has a value and the function that stores it.
#include "app/options.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/given_name.hpp"
#include "app/help_text.hpp"
#include "common/bit_level.hpp"
#include "common/failure.hpp"
#include "common/k_bound.hpp"
#include "engines/engine.hpp"
#include "engines/engine_table.hpp"
#include "sieve/sieve.hpp"

namespace dmcheck {
namespace {

// Decimal digits only (leading zeros too: "007" is 7), at most 2^64.
std::optional<k_bound> parse_decimal(std::string_view text) {
  return dmcheck::parse_decimal(text, two_to_64, leading_zeros::allowed);
}

// The modes that take an option.
enum mode_set : unsigned {
  in_list = 1,
  in_search = 2,
  in_coverage = 4,
  in_verify = 8,
  in_work = 16,
  in_every_mode = in_list | in_search | in_coverage | in_verify | in_work,
  in_devices = 32,  // takes --help and --version only
  in_engine_modes = in_list | in_search | in_work
};

unsigned bit_of(command m) {
  return m == command::search     ? in_search
         : m == command::coverage ? in_coverage
         : m == command::verify   ? in_verify
         : m == command::work     ? in_work
         : m == command::devices  ? in_devices
                                  : in_list;
}

// The modes of a set as an error message names them: "dmcheck search".
std::string names_of(unsigned modes) {
  std::string names;
  for (const auto& [bit, name] : {std::pair{in_list, "list mode"},
                                  {in_search, "dmcheck search"},
                                  {in_coverage, "dmcheck coverage"},
                                  {in_verify, "dmcheck verify"},
                                  {in_work, "dmcheck work"},
                                  {in_devices, "dmcheck devices"}}) {
    if ((modes & bit) != 0) names += (names.empty() ? "" : " and ") + std::string(name);
  }
  return names;
}

command command_of_word(std::string_view word) {
  return word == "search"     ? command::search
         : word == "coverage" ? command::coverage
         : word == "verify"   ? command::verify
         : word == "work"     ? command::work
         : word == "devices"  ? command::devices
                              : command::list;
}

// Empty for list mode: main prints list mode's usage for a failure without one.
const char* failure_usage_of(command m) {
  return m == command::list ? "" : usage_of(m);
}

failure invalid_number(std::string_view text, const char* what, const char* usage) {
  return failure(exit_usage,
                 std::string("invalid ") + what + " '" + std::string(text) +
                     "' (a whole number up to 2^64: decimal, AeB, 2^B or A*2^B)",
                 usage);
}

k_bound parse_search_number(std::string_view text, const char* what, const char* usage) {
  const auto value = parse_whole_number(text);
  if (!value) throw invalid_number(text, what, usage);
  return *value;
}

// The command line read in order into options and positional arguments, and the options that
// stand in for the command's run, from which parse_options chooses the mode.
struct command_line {
  const char* usage = "";
  options parsed;
  std::vector<std::string_view> positional;
  std::vector<std::pair<std::string_view, unsigned>> given;  // each option's name and modes
  bool help = false;
  bool version = false;
  bool self_test = false;
};

// The parsers of the options' values: each stores its value or refuses it with the reason.

void store_threads(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  unsigned threads = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
  if (error != std::errc() || end != value.data() + value.size() || threads < 1 ||
      threads > max_threads) {
    throw failure(exit_usage,
                  "invalid thread count '" + std::string(value) + "' (a whole number from 1 to " +
                      std::to_string(max_threads) + ")",
                  usage);
  }
  parsed.threads = threads;
}

void store_engine(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  const auto engine = parse_engine_name(value);
  if (!engine) {
    throw failure(
        exit_usage,
        "unknown engine '" + std::string(value) + "' (" + engine_choices(choice_style::bare) + ")",
        usage);
  }
  if (!engine_runs_here(*engine)) {
    throw failure(exit_usage, "engine '" + std::string(value) + "' cannot run on this processor",
                  usage);
  }
  parsed.engine = *engine;
}

void store_device(command_line& line, std::string_view value, const char* usage) {
  unsigned device = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), device);
  if (value.empty() || value[0] == '+' || error != std::errc() ||
      end != value.data() + value.size()) {
    throw failure(exit_usage,
                  "invalid device '" + std::string(value) +
                      "' (a whole number: the device's index as 'dmcheck devices' lists it)",
                  usage);
  }
  line.parsed.device = device;
}

void store_sieve_limit(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  const auto limit = parse_whole_number(value);
  if (!limit || *limit < min_sieve_limit || *limit > max_sieve_limit) {
    throw failure(exit_usage,
                  "invalid sieve limit '" + std::string(value) + "' (from " +
                      std::to_string(min_sieve_limit) + " to " + std::to_string(max_sieve_limit) +
                      ")",
                  usage);
  }
  parsed.range.sieve_limit = static_cast<std::uint64_t>(*limit);
}

void store_part(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  const std::size_t slash = value.find('/');
  const auto index = parse_decimal(value.substr(0, slash));
  const auto count =
      slash == std::string_view::npos ? std::nullopt : parse_decimal(value.substr(slash + 1));
  if (!index || !count || *count < 1 || *count > UINT32_MAX || *index < 1 || *index > *count) {
    throw failure(
        exit_usage,
        "invalid part '" + std::string(value) + "' (I/N: the I-th of N sub-ranges, 1 <= I <= N)",
        usage);
  }
  parsed.range.part_index = static_cast<unsigned>(*index);
  parsed.range.part_count = static_cast<unsigned>(*count);
}

void store_checkpoint(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  if (value.empty()) throw failure(exit_usage, "option '--checkpoint' needs a file name", usage);
  parsed.range.checkpoint = std::string(value);
}

void store_checkpoint_interval(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  const auto seconds = parse_decimal(value);
  if (!seconds || *seconds < 1 || *seconds > 86400) {
    throw failure(
        exit_usage,
        "invalid checkpoint interval '" + std::string(value) + "' (whole seconds from 1 to 86400)",
        usage);
  }
  parsed.range.checkpoint_interval = static_cast<double>(*seconds);
}

// The seconds a record of verify or coverage may be estimated to take.
void store_max_seconds(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  const auto seconds = parse_decimal(value);
  if (!seconds || *seconds < 1 || *seconds > max_check_seconds) {
    throw failure(exit_usage,
                  "invalid --max-seconds '" + std::string(value) + "' (whole seconds from 1 to " +
                      std::to_string(max_check_seconds) + ")",
                  usage);
  }
  parsed.max_seconds = static_cast<double>(*seconds);
}

// --bits B1 B2: each a whole decimal number; whether they make a range is seen with N.
std::uint64_t bit_level_option(std::string_view value, const char* usage) {
  const auto level = parse_bit_level(value);
  if (!level) throw failure(exit_usage, invalid_bit_level_reason(value), usage);
  return *level;
}

void store_low_bit_level(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  parsed.range.bits = bit_levels{bit_level_option(value, usage), 0};
}

void store_high_bit_level(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  parsed.range.bits->high = bit_level_option(value, usage);
}

// --user and --computer: a name, or "" to record none.
void store_name(std::optional<std::string>& name, std::string_view option, std::string_view value,
                const char* usage) {
  if (!value.empty()) {
    if (const problem why = given_name_problem(value)) {
      throw failure(exit_usage, "invalid " + std::string(option) + ": the name " + *why, usage);
    }
  }
  name = std::string(value);
}

void store_coverage_map(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  if (value.empty()) throw failure(exit_usage, "option '--svg' needs a file name", usage);
  parsed.coverage_map = std::string(value);
}

// --scale linear|log; whether a map is drawn at all is seen once the line is read.
void store_map_scale(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  if (value != "linear" && value != "log") {
    throw failure(exit_usage, "unknown map scale '" + std::string(value) + "' (linear, log)",
                  usage);
  }
  parsed.coverage_map_log_scale = value == "log";
}

void store_seed(command_line& line, std::string_view value, const char* usage) {
  options& parsed = line.parsed;
  const auto seed = dmcheck::parse_decimal(value, UINT64_MAX, leading_zeros::allowed);
  if (!seed) {
    throw failure(exit_usage,
                  "invalid seed '" + std::string(value) + "' (a whole number below 2^64)", usage);
  }
  parsed.self_test_seed = static_cast<std::uint64_t>(*seed);
}

using store_function = void (*)(command_line& line, std::string_view value, const char* usage);

struct option_row {
  std::string_view name;        // "--threads"
  std::string_view short_name;  // "-t"; empty: none
  unsigned modes;               // the modes that take it
  bool takes_value;             // --name V or --name=V, and -xV or -x V for the short name
  store_function store;         // a flag's is handed an empty value
  // An option of two values (--bits B1 B2): the second is always the next argument.
  store_function store_second = nullptr;
};

// Every option, one row each; the help texts (help_text.cpp) describe them.
constexpr std::array option_table{
    option_row{"--threads", "-t", in_every_mode, true, store_threads},
    option_row{"--engine", "", in_every_mode, true, store_engine},
    option_row{"--device", "", in_engine_modes, true, store_device},
    option_row{"--quiet", "-q", in_every_mode, false,
               [](command_line& line, std::string_view, const char*) { line.parsed.quiet = true; }},
    option_row{
        "--progress", "", in_every_mode, false,
        [](command_line& line, std::string_view, const char*) { line.parsed.progress = true; }},
    option_row{
        "--no-progress", "", in_every_mode, false,
        [](command_line& line, std::string_view, const char*) { line.parsed.progress = false; }},
    option_row{"--self-test", "", in_every_mode, false,
               [](command_line& line, std::string_view, const char*) { line.self_test = true; }},
    option_row{"--seed", "", in_every_mode, true, store_seed},
    option_row{"--help", "-h", in_every_mode | in_devices, false,
               [](command_line& line, std::string_view, const char*) { line.help = true; }},
    option_row{"--version", "-V", in_every_mode | in_devices, false,
               [](command_line& line, std::string_view, const char*) { line.version = true; }},
    option_row{"--sieve-limit", "", in_search, true, store_sieve_limit},
    option_row{"--part", "", in_search, true, store_part},
    option_row{"--bits", "", in_search, true, store_low_bit_level, store_high_bit_level},
    option_row{"--checkpoint", "", in_search, true, store_checkpoint},
    option_row{"--no-checkpoint", "", in_search, false,
               [](command_line& line, std::string_view, const char*) {
                 line.parsed.range.no_checkpoint = true;
               }},
    option_row{"--checkpoint-interval", "", in_search, true, store_checkpoint_interval},
    option_row{"--print-candidates", "", in_search, false,
               [](command_line& line, std::string_view, const char*) {
                 line.parsed.range.print_candidates = true;
               }},
    option_row{"--user", "", in_search | in_work, true,
               [](command_line& line, std::string_view value, const char* usage) {
                 store_name(line.parsed.range.user, "--user", value, usage);
               }},
    option_row{"--computer", "", in_search | in_work, true,
               [](command_line& line, std::string_view value, const char* usage) {
                 store_name(line.parsed.range.computer, "--computer", value, usage);
               }},
    option_row{"--svg", "", in_coverage, true, store_coverage_map},
    option_row{"--scale", "", in_coverage, true, store_map_scale},
    option_row{"--max-seconds", "", in_coverage | in_verify, true, store_max_seconds},
};

// An argument that names an option: its row, the name as written, and the value when it is
// glued on (--name=V, -xV); without one, an option with a value takes the next argument.
struct option_match {
  const option_row* row;
  std::string_view name;
  std::optional<std::string_view> glued_value;
};

std::optional<option_match> match_option(std::string_view argument) {
  for (const option_row& row : option_table) {
    if (argument == row.name || (!row.short_name.empty() && argument == row.short_name)) {
      return option_match{&row, argument, std::nullopt};
    }
    if (!row.takes_value) continue;
    if (argument.starts_with(row.name) && argument.size() > row.name.size() &&
        argument[row.name.size()] == '=') {
      return option_match{&row, row.name, argument.substr(row.name.size() + 1)};
    }
    if (!row.short_name.empty() && argument.starts_with(row.short_name) &&
        !argument.starts_with("--")) {
      return option_match{&row, row.short_name, argument.substr(row.short_name.size())};
    }
  }
  return std::nullopt;
}

bool is_positional(std::string_view argument) {
  return argument == "-" || argument.empty() || argument[0] != '-';
}

// How many of the arguments after this one are its values.
int values_following(std::string_view argument) {
  const auto match = match_option(argument);
  if (!match || !match->row->takes_value) return 0;
  return (match->glued_value ? 0 : 1) + (match->row->store_second != nullptr ? 1 : 0);
}

// The mode that the first positional argument selects, known before any option is read: an
// option in error before the mode's word is still shown with that mode's usage. nullopt when
// there is none: no mode is chosen yet.
std::optional<command> command_of_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") {
      return i + 1 < argc ? std::optional(command_of_word(argv[i + 1])) : std::nullopt;
    }
    if (is_positional(argument)) return command_of_word(argument);
    i += values_following(argument);
  }
  return std::nullopt;
}

// Reads the option at argv[i] and its value, which may be argv[i + 1]: i then moves on to it.
void read_option(command_line& line, int argc, char** argv, int& i) {
  const std::string_view argument = argv[i];
  const auto match = match_option(argument);
  if (!match) {
    throw failure(exit_usage, "unknown option '" + std::string(argument) + "'", line.usage);
  }
  std::string_view value = match->glued_value.value_or("");
  if (match->row->takes_value && !match->glued_value) {
    if (i + 1 >= argc) {
      throw failure(exit_usage, "option '" + std::string(match->name) + "' needs a value",
                    line.usage);
    }
    value = argv[++i];
  }
  match->row->store(line, value, line.usage);
  if (match->row->store_second != nullptr) {
    if (i + 1 >= argc) {
      throw failure(exit_usage, "option '" + std::string(match->name) + "' needs two values",
                    line.usage);
    }
    match->row->store_second(line, argv[++i], line.usage);
  }
  line.given.emplace_back(match->name, match->row->modes);
}

command_line read_command_line(int argc, char** argv) {
  command_line line;
  // With no mode chosen, every mode's usage lines: "dmcheck" alone may have meant any.
  const std::optional<command> chosen = command_of_arguments(argc, argv);
  line.usage = chosen ? failure_usage_of(*chosen) : every_usage();
  line.parsed.program = argc > 0 ? argv[0] : "";
  for (int i = 1; i < argc; ++i) line.parsed.arguments.emplace_back(argv[i]);
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (options_ended || is_positional(argument)) {
      line.positional.push_back(argument);
    } else if (argument == "--") {
      options_ended = true;
    } else {
      const int first = i;
      read_option(line, argc, argv, i);
      for (int word = first; word <= i; ++word) line.parsed.option_words.emplace_back(argv[word]);
    }
  }
  return line;
}

// The first option given that the mode does not take is refused, once every value is read.
void refuse_options_of_other_modes(const command_line& line, command m) {
  for (const auto& [name, modes] : line.given) {
    if ((modes & bit_of(m)) != 0) continue;
    throw failure(exit_usage, "option '" + std::string(name) + "' is only for " + names_of(modes),
                  line.usage);
  }
}

// Edits (insert, delete, replace, swap two neighbours) that make a into b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::uint32_t read_exponent(std::string_view text, command m) {
  if (const auto n = parse_exponent(text)) return *n;
  // A search calls a word that is no number just that; coverage names the exponents' range.
  if (m == command::search && !parse_whole_number(text)) {
    throw invalid_number(text, "exponent N", failure_usage_of(m));
  }
  throw failure(exit_usage, invalid_exponent_reason(text), failure_usage_of(m));
}

// N, KMIN and KMAX of search and coverage, at positional[1] to [3].
void read_range(const std::vector<std::string_view>& positional, command m, search_request& range) {
  const char* usage = failure_usage_of(m);
  const std::uint32_t n = read_exponent(positional[1], m);
  const k_bound k_min = parse_search_number(positional[2], "KMIN", usage);
  const k_bound k_max = parse_search_number(positional[3], "KMAX", usage);
  if (k_min >= k_max) {
    throw failure(exit_usage,
                  "empty range: KMIN '" + std::string(positional[2]) + "' is not below KMAX '" +
                      std::string(positional[3]) + "'",
                  usage);
  }
  range.n = n;
  range.k_min = static_cast<std::uint64_t>(k_min);
  range.k_max = k_max;
}

void finish_coverage(command_line& line) {
  options& parsed = line.parsed;
  if (line.help) return;
  if (line.positional.size() < 5) {
    throw failure(exit_usage, "coverage needs N, KMIN, KMAX and at least one FILE",
                  usage_of(command::coverage));
  }
  read_range(line.positional, command::coverage, parsed.range);
  parsed.coverage_files.assign(line.positional.begin() + 4, line.positional.end());
  if (parsed.coverage_map_log_scale.has_value() && !parsed.coverage_map) {
    throw failure(exit_usage, "option '--scale' is the map's: it needs --svg MAP",
                  usage_of(command::coverage));
  }
}

void finish_verify(command_line& line) {
  options& parsed = line.parsed;
  if (line.help) return;
  if (line.positional.size() < 2) {
    throw failure(exit_usage, "verify needs at least one FILE", usage_of(command::verify));
  }
  parsed.verify_files.assign(line.positional.begin() + 1, line.positional.end());
}

void finish_list(command_line& line) {
  options& parsed = line.parsed;
  const auto& positional = line.positional;
  if (!positional.empty()) {
    parsed.list_path = positional[0];
    // Ignored, as they always were; main says so.
    parsed.ignored_arguments.assign(positional.begin() + 1, positional.end());
  }
  if (positional.empty() && !line.help && !line.version && !line.self_test) {
    throw failure(exit_usage, "no candidate list given", line.usage);
  }
}

// N and --bits B1 B2 of a search, turned into the range of k.
void read_bit_range(const std::vector<std::string_view>& positional, search_request& range) {
  const std::uint32_t n = read_exponent(positional[1], command::search);
  const auto [low, high] = *range.bits;
  if (const bit_level_fault fault = bit_level_fault_of(n, low, high);
      fault != bit_level_fault::none) {
    throw failure(exit_usage, bit_level_reason(fault, n, low, high), usage_of(command::search));
  }
  const bit_level_range k = k_range_of_bits(n, low, high);
  range.n = n;
  range.k_min = k.k_min;
  range.k_max = k.k_max;
}

void finish_search(command_line& line) {
  options& parsed = line.parsed;
  if (line.help || line.version || line.self_test) return;
  if (parsed.range.bits) {
    if (line.positional.size() < 2)
      throw failure(exit_usage, "search needs N", usage_of(command::search));
    if (line.positional.size() > 2) {
      throw failure(exit_usage,
                    "--bits B1 B2 and KMIN KMAX cannot both be given (unexpected argument '" +
                        std::string(line.positional[2]) + "')",
                    usage_of(command::search));
    }
    read_bit_range(line.positional, parsed.range);
  } else {
    if (line.positional.size() < 4) {
      throw failure(exit_usage, "search needs N, KMIN and KMAX", usage_of(command::search));
    }
    if (line.positional.size() > 4) {
      throw failure(exit_usage, "unexpected argument '" + std::string(line.positional[4]) + "'",
                    usage_of(command::search));
    }
    read_range(line.positional, command::search, parsed.range);
  }
  if (parsed.range.k_max - parsed.range.k_min < parsed.range.part_count) {
    throw failure(exit_usage,
                  "more parts (" + std::to_string(parsed.range.part_count) +
                      ") than multipliers in the range",
                  usage_of(command::search));
  }
}

void finish_devices(const command_line& line) {
  if (line.help || line.version || line.positional.size() < 2) return;
  throw failure(exit_usage, "unexpected argument '" + std::string(line.positional[1]) + "'",
                usage_of(command::devices));
}

void finish_work(command_line& line) {
  options& parsed = line.parsed;
  if (line.help || line.version || line.self_test) return;
  if (line.positional.size() < 2)
    throw failure(exit_usage, "work needs a FILE", usage_of(command::work));
  if (line.positional.size() > 2) {
    throw failure(exit_usage, "unexpected argument '" + std::string(line.positional[2]) + "'",
                  usage_of(command::work));
  }
  parsed.work_file = line.positional[1];
}

// The mode the run is in: an option that stands in for the command's run, or the command.
mode mode_of(const command_line& line, command c) {
  if (line.help) return mode::help;
  if (line.version) return mode::version;
  if (line.self_test) return mode::self_test;
  switch (c) {
    case command::search:
      return mode::search;
    case command::coverage:
      return mode::coverage;
    case command::verify:
      return mode::verify;
    case command::work:
      return mode::work;
    case command::devices:
      return mode::devices;
    case command::list:
      break;
  }
  return mode::list;
}

}  // namespace

options parse_options(int argc, char** argv) {
  command_line line = read_command_line(argc, argv);
  // "search" first selects the range mode; a list of that name is written ./search.
  const command c = line.positional.empty() ? command::list : command_of_word(line.positional[0]);
  refuse_options_of_other_modes(line, c);
  switch (c) {
    case command::coverage:
      finish_coverage(line);
      break;
    case command::verify:
      finish_verify(line);
      break;
    case command::search:
      finish_search(line);
      break;
    case command::work:
      finish_work(line);
      break;
    case command::devices:
      finish_devices(line);
      break;
    case command::list:
      finish_list(line);
      break;
  }
  // A CPU engine has no device to choose.
  if (line.parsed.device && !entry_of(line.parsed.engine).on_device && !line.help) {
    throw failure(exit_usage,
                  "option '--device' is a device engine's: it needs --engine " +
                      std::string(to_string(engine_name::opencl)),
                  line.usage);
  }
  if (line.parsed.self_test_seed && !line.self_test && !line.help) {
    throw failure(exit_usage, "option '--seed' is the self-test's: it needs --self-test",
                  line.usage);
  }
  line.parsed.command = c;
  line.parsed.mode = mode_of(line, c);
  return line.parsed;
}

searcher_names choose_searcher_names(const search_request& range, const char* user_variable,
                                     const char* computer_variable, std::string_view host_name) {
  const auto from_variable = [](const char* variable,
                                const char* value) -> std::optional<std::string> {
    if (value == nullptr || *value == '\0') return std::nullopt;
    // Read once the mode runs, whose usage lines the command line adds (search's or work's).
    if (const problem why = given_name_problem(value)) {
      throw failure(exit_usage,
                    std::string(variable) + " in the environment is not a name: it " + *why);
    }
    return std::string(value);
  };
  searcher_names names;
  names.user = range.user ? *range.user : from_variable("DMCHECK_USER", user_variable).value_or("");
  if (range.computer) {
    names.computer = *range.computer;
  } else if (auto computer = from_variable("DMCHECK_COMPUTER", computer_variable)) {
    names.computer = std::move(*computer);
  } else if (!given_name_problem(host_name)) {
    names.computer = std::string(host_name);
  }
  return names;
}

searcher_names searcher_names_for(const search_request& range) {
  char host[256] = {};
  // A name cut to the buffer may lack its end, and one that fails is none: no computer then.
  const bool have_host = ::gethostname(host, sizeof host - 1) == 0;
  return choose_searcher_names(range, std::getenv("DMCHECK_USER"), std::getenv("DMCHECK_COMPUTER"),
                               have_host ? std::string_view(host) : std::string_view());
}

std::optional<std::string_view> mistyped_mode(std::string_view word) {
  if (word.find('/') != std::string_view::npos) return std::nullopt;
  for (std::string_view mode : {"search", "coverage", "verify", "work", "devices"}) {
    // Two edits of a name as short as "work" would take in "or", "ok" and "wiki".
    if (edit_distance(word, mode) <= (mode.size() > 4 ? 2u : 1u)) return mode;
  }
  return std::nullopt;
}

}  // namespace dmcheck
