#include "app/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "common/failure.hpp"

namespace dmcheck {
namespace {

unsigned parse_threads(std::string_view value, const char* usage) {
  unsigned threads = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threads);
  if (error != std::errc() || end != value.data() + value.size() || threads < 1 ||
      threads > max_threads) {
    throw failure(exit_usage,
                  "invalid thread count '" + std::string(value) + "' (a whole number from 1 to " +
                      std::to_string(max_threads) + ")",
                  usage);
  }
  return threads;
}

engine_name parse_engine(std::string_view value, const char* usage) {
  const auto engine = parse_engine_name(value);
  if (!engine) {
    throw failure(exit_usage,
                  "unknown engine '" + std::string(value) + "' (auto, reference, scalar, ifma)",
                  usage);
  }
  if (!engine_runs_here(*engine)) {
    throw failure(exit_usage, "engine '" + std::string(value) + "' cannot run on this processor",
                  usage);
  }
  return *engine;
}

}  // namespace

const char* search_help_text() {
  return R"(Usage: dmcheck search N KMIN KMAX [OPTIONS]
Searches 2^(2^N-1)-1 for factors q = 2*k*(2^N-1)+1 with KMIN <= k < KMAX: every k that
survives an exact sieve by the primes up to the sieve limit is tested, every find printed
and appended to dm_factors.txt, and a complete range recorded in dm_results.jsonl.
Numbers: decimal, AeB (5460e9), 2^B or A*2^B; KMAX up to 2^64; N from 2 to 4294967295.

Options:
  -t, --threads N       search with N threads (default: every CPU this process may use)
  -q, --quiet           print no header
      --engine NAME     arithmetic: auto (default), reference, scalar, ifma
      --sieve-limit P   sieve with the primes up to P (default: the measured best for N)
      --part I/N        search only the I-th of N consecutive sub-ranges of the range
      --print-candidates  write the sieve's survivors as a candidate list and test nothing
      --checkpoint FILE   keep the search's progress in FILE (default:
                          dm_search_N_KMIN_KMAX.ckp, naming a part's own sub-range); the
                          same command run again resumes from it
      --no-checkpoint     keep no checkpoint
      --checkpoint-interval S  save the checkpoint at least every S seconds (default 60)
      --progress, --no-progress  live status on standard error (as in list mode)
  -h, --help            show this help and exit

Exit status: 0 the range was searched and every find and the result recorded; 1 a file or
stream failed or a record could not be saved; 2 usage error; 128+N interrupted by signal N
(standard error says how to go on).
)";
}

const char* coverage_help_text() {
  return R"(Usage: dmcheck coverage N KMIN KMAX FILE...
Reads the result records of searches (dm_results.jsonl files, "-": standard input) and
checks that those of exponent N cover KMIN <= k < KMAX exactly once: prints every gap,
overlap and harmless duplicate record, every line that is not a record, the factors and
the candidates, and as the last line "covered: ..." or "NOT covered: ...".
Numbers: decimal, AeB (5460e9), 2^B or A*2^B; KMAX up to 2^64.

Options:
  -h, --help            show this help and exit

Exit status: 0 the range is covered exactly once; 1 gaps or overlaps, or a file could not
be read; 2 usage error; 4 a line that is not a result record.
)";
}

const char* help_text() {
  return R"(Usage: dmcheck [OPTIONS] LIST
       dmcheck search N KMIN KMAX [OPTIONS]   (see dmcheck search --help)
       dmcheck coverage N KMIN KMAX FILE...   (see dmcheck coverage --help)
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

namespace {

constexpr const char* search_usage =
    "usage: dmcheck search N KMIN KMAX [OPTIONS]\nTry 'dmcheck search --help' for more "
    "information.\n";

constexpr const char* coverage_usage =
    "usage: dmcheck coverage N KMIN KMAX FILE...\nTry 'dmcheck coverage --help' for more "
    "information.\n";

const k_bound two_to_64 = k_bound{1} << 64;

// Decimal digits only, at most 2^64 (anything larger is refused before it can overflow).
std::optional<k_bound> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  k_bound value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > two_to_64) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<k_bound> parse_whole_number(std::string_view text) {
  // A*2^B or 2^B
  if (const std::size_t caret = text.find('^'); caret != std::string_view::npos) {
    std::string_view base = text.substr(0, caret);
    k_bound factor = 1;
    if (const std::size_t star = base.find('*'); star != std::string_view::npos) {
      const auto a = parse_decimal(base.substr(0, star));
      if (!a) return std::nullopt;
      factor = *a;
      base = base.substr(star + 1);
    }
    const auto power = parse_decimal(text.substr(caret + 1));
    if (base != "2" || !power || *power > 64) return std::nullopt;
    const k_bound value = factor << static_cast<unsigned>(*power);
    // Shifted back, a value that overflowed 128 bits would not match.
    if (factor != 0 && (value >> static_cast<unsigned>(*power)) != factor) return std::nullopt;
    if (value > two_to_64) return std::nullopt;
    return value;
  }
  // AeB, where A may have a fraction (2.2e17) as long as the whole is an integer.
  if (const std::size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view whole = text.substr(0, e);
    std::string_view fraction;
    if (const std::size_t point = whole.find('.'); point != std::string_view::npos) {
      fraction = whole.substr(point + 1);
      whole = whole.substr(0, point);
      while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    }
    // A needs a digit that counts: "e5" is not 0e5, and ".0e5" is not read as 0.
    if (whole.empty() && fraction.empty()) return std::nullopt;
    const auto power = parse_decimal(text.substr(e + 1));
    if (!power || *power > 40 || fraction.size() > *power) return std::nullopt;
    std::string digits(whole);
    digits += fraction;
    const auto a = parse_decimal(digits);
    if (!a) return std::nullopt;
    k_bound value = *a;
    for (k_bound i = fraction.size(); i < *power && value != 0; ++i) {
      value *= 10;
      if (value > two_to_64) return std::nullopt;
    }
    return value;
  }
  return parse_decimal(text);
}

namespace {

k_bound parse_search_number(std::string_view text, const char* what, const char* usage) {
  const auto value = parse_whole_number(text);
  if (!value) {
    throw failure(exit_usage,
                  std::string("invalid ") + what + " '" + std::string(text) +
                      "' (a whole number up to 2^64: decimal, AeB, 2^B or A*2^B)",
                  usage);
  }
  return *value;
}

void parse_part(std::string_view text, search_request& range, const char* usage) {
  const std::size_t slash = text.find('/');
  const auto bad = [&] {
    return failure(
        exit_usage,
        "invalid part '" + std::string(text) + "' (I/N: the I-th of N sub-ranges, 1 <= I <= N)",
        usage);
  };
  if (slash == std::string_view::npos) throw bad();
  const auto index = parse_decimal(text.substr(0, slash));
  const auto count = parse_decimal(text.substr(slash + 1));
  if (!index || !count || *count < 1 || *count > UINT32_MAX || *index < 1 || *index > *count) {
    throw bad();
  }
  range.part_index = static_cast<unsigned>(*index);
  range.part_count = static_cast<unsigned>(*count);
}

// The options whose value is the next argument unless it is glued on (-t4, --part=1/4).
constexpr std::array<std::string_view, 7> options_with_value{"-t",
                                                             "--threads",
                                                             "--engine",
                                                             "--sieve-limit",
                                                             "--part",
                                                             "--checkpoint",
                                                             "--checkpoint-interval"};

bool takes_next_argument(std::string_view argument) {
  return std::find(options_with_value.begin(), options_with_value.end(), argument) !=
         options_with_value.end();
}

const char* usage_of_mode_word(std::string_view word) {
  return word == "search" ? search_usage : word == "coverage" ? coverage_usage : "";
}

// The usage lines of the mode that the first positional argument selects, known before any
// option is read: an option in error before the mode's word is still shown with its usage.
const char* mode_usage(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") return i + 1 < argc ? usage_of_mode_word(argv[i + 1]) : "";
    if (argument == "-" || argument.empty() || argument[0] != '-') {
      return usage_of_mode_word(argument);
    }
    if (takes_next_argument(argument)) ++i;
  }
  return "";
}

// Reads the arguments in order into options and positional arguments.
class argument_reader {
  int argc_;
  char** argv_;

 public:
  argument_reader(int argc, char** argv) : argc_(argc), argv_(argv), usage(mode_usage(argc, argv)) {
    parsed.program = argc > 0 ? argv[0] : "";
    for (int i = 1; i < argc; ++i) parsed.arguments.emplace_back(argv[i]);
  }

  void read_all() {
    for (i_ = 1; i_ < argc_; ++i_) {
      const int first = i_;
      if (!read_argument(argv_[i_])) continue;
      for (int word = first; word <= i_; ++word) parsed.option_words.emplace_back(argv_[word]);
    }
  }

  const char* const usage;
  options parsed;
  std::vector<std::string_view> positional;
  std::string search_only_name;  // the first option given that only a search takes

 private:
  // False for a positional argument or the "--" that ends the options.
  bool read_argument(std::string_view argument) {
    if (options_ended_ || argument == "-" || argument.empty() || argument[0] != '-') {
      positional.push_back(argument);
      return false;
    }
    if (argument == "--") {
      options_ended_ = true;
      return false;
    }
    if (!read_common_option(argument) && !read_search_option(argument)) {
      throw failure(exit_usage, "unknown option '" + std::string(argument) + "'", usage);
    }
    return true;
  }

  // The value of an option: after '=' (--name=V), glued to a short one (-tV), or the next
  // argument.
  std::string_view value_of(std::string_view argument, std::string_view name) {
    if (argument.size() > name.size()) {
      return argument.substr(name.size() + (name.starts_with("--") ? 1 : 0));
    }
    if (i_ + 1 >= argc_) {
      throw failure(exit_usage, "option '" + std::string(name) + "' needs a value", usage);
    }
    return argv_[++i_];
  }

  static bool is_option(std::string_view argument, std::string_view name) {
    return argument == name || (argument.starts_with(name) && argument[name.size()] == '=');
  }

  bool read_common_option(std::string_view argument) {
    if (argument.starts_with("-t") && !argument.starts_with("--")) {
      parsed.threads = parse_threads(value_of(argument, "-t"), usage);
    } else if (is_option(argument, "--threads")) {
      parsed.threads = parse_threads(value_of(argument, "--threads"), usage);
    } else if (is_option(argument, "--engine")) {
      parsed.engine = parse_engine(value_of(argument, "--engine"), usage);
    } else if (argument == "-q" || argument == "--quiet") {
      parsed.quiet = true;
    } else if (argument == "--progress" || argument == "--no-progress") {
      parsed.progress = argument == "--progress";
    } else if (argument == "--self-test") {
      parsed.self_test = true;
    } else if (argument == "-h" || argument == "--help") {
      parsed.help = true;
    } else if (argument == "-V" || argument == "--version") {
      parsed.version = true;
    } else {
      return false;
    }
    return true;
  }

  bool read_search_option(std::string_view argument) {
    search_request& range = parsed.range;
    const std::string_view name = argument.substr(0, argument.find('='));
    if (is_option(argument, "--sieve-limit")) {
      const std::string_view text = value_of(argument, name);
      const auto limit = parse_whole_number(text);
      if (!limit || *limit < min_sieve_limit || *limit > max_sieve_limit) {
        throw failure(exit_usage,
                      "invalid sieve limit '" + std::string(text) + "' (from " +
                          std::to_string(min_sieve_limit) + " to " +
                          std::to_string(max_sieve_limit) + ")",
                      usage);
      }
      range.sieve_limit = static_cast<std::uint64_t>(*limit);
    } else if (is_option(argument, "--part")) {
      parse_part(value_of(argument, name), range, usage);
    } else if (is_option(argument, "--checkpoint")) {
      const std::string_view path = value_of(argument, name);
      if (path.empty()) {
        throw failure(exit_usage, "option '--checkpoint' needs a file name", usage);
      }
      range.checkpoint = std::string(path);
    } else if (argument == "--no-checkpoint") {
      range.no_checkpoint = true;
    } else if (is_option(argument, "--checkpoint-interval")) {
      range.checkpoint_interval = parse_interval(value_of(argument, name));
    } else if (argument == "--print-candidates") {
      range.print_candidates = true;
    } else {
      return false;
    }
    if (search_only_name.empty()) search_only_name = name;
    return true;
  }

  double parse_interval(std::string_view text) const {
    const auto seconds = parse_decimal(text);
    if (!seconds || *seconds < 1 || *seconds > 86400) {
      throw failure(
          exit_usage,
          "invalid checkpoint interval '" + std::string(text) + "' (whole seconds from 1 to 86400)",
          usage);
    }
    return static_cast<double>(*seconds);
  }

  int i_ = 1;
  bool options_ended_ = false;
};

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

// N, KMIN and KMAX of search and coverage, at positional[1] to [3].
void read_range(const argument_reader& reader, search_request& range) {
  const auto& positional = reader.positional;
  const k_bound n = parse_whole_number(positional[1]).value_or(0);
  if (n < 2 || n > UINT32_MAX) {
    throw failure(exit_usage,
                  "invalid exponent N '" + std::string(positional[1]) + "' (from 2 to 4294967295)",
                  reader.usage);
  }
  const k_bound k_min = parse_search_number(positional[2], "KMIN", reader.usage);
  const k_bound k_max = parse_search_number(positional[3], "KMAX", reader.usage);
  if (k_min >= k_max) {
    throw failure(exit_usage,
                  "empty range: KMIN '" + std::string(positional[2]) + "' is not below KMAX '" +
                      std::string(positional[3]) + "'",
                  reader.usage);
  }
  range.n = static_cast<std::uint32_t>(n);
  range.k_min = static_cast<std::uint64_t>(k_min);
  range.k_max = k_max;
}

void finish_coverage(argument_reader& reader) {
  options& parsed = reader.parsed;
  if (!reader.search_only_name.empty()) {
    throw failure(exit_usage, "option '" + reader.search_only_name + "' is only for dmcheck search",
                  coverage_usage);
  }
  if (parsed.help) return;
  if (reader.positional.size() < 5) {
    throw failure(exit_usage, "coverage needs N, KMIN, KMAX and at least one FILE", coverage_usage);
  }
  read_range(reader, parsed.range);
  parsed.coverage_files.assign(reader.positional.begin() + 4, reader.positional.end());
}

void finish_list(argument_reader& reader) {
  options& parsed = reader.parsed;
  if (!reader.search_only_name.empty()) {
    throw failure(exit_usage,
                  "option '" + reader.search_only_name + "' is only for dmcheck search");
  }
  const auto& positional = reader.positional;
  if (!positional.empty()) {
    parsed.list_path = positional[0];
    // Ignored, as they always were; main says so.
    parsed.ignored_arguments.assign(positional.begin() + 1, positional.end());
  }
  if (positional.empty() && !parsed.help && !parsed.version && !parsed.self_test) {
    throw failure(exit_usage, "no candidate list given");
  }
}

void finish_search(argument_reader& reader) {
  options& parsed = reader.parsed;
  if (parsed.help || parsed.version || parsed.self_test) return;
  if (reader.positional.size() < 4) {
    throw failure(exit_usage, "search needs N, KMIN and KMAX", search_usage);
  }
  if (reader.positional.size() > 4) {
    throw failure(exit_usage, "unexpected argument '" + std::string(reader.positional[4]) + "'",
                  search_usage);
  }
  parse_search_number(reader.positional[1], "exponent N", search_usage);
  read_range(reader, parsed.range);
  if (parsed.range.k_max - parsed.range.k_min < parsed.range.part_count) {
    throw failure(exit_usage,
                  "more parts (" + std::to_string(parsed.range.part_count) +
                      ") than multipliers in the range",
                  search_usage);
  }
}

}  // namespace

options parse_options(int argc, char** argv) {
  argument_reader reader(argc, argv);
  reader.read_all();
  const auto& positional = reader.positional;
  // "search" first selects the range mode; a list of that name is written ./search.
  options& parsed = reader.parsed;
  parsed.search = !positional.empty() && positional[0] == "search";
  parsed.coverage = !positional.empty() && positional[0] == "coverage";
  if (parsed.coverage) {
    finish_coverage(reader);
  } else if (parsed.search) {
    finish_search(reader);
  } else {
    finish_list(reader);
  }
  return parsed;
}

std::optional<std::string_view> mistyped_mode(std::string_view word) {
  if (word.find('/') != std::string_view::npos) return std::nullopt;
  for (std::string_view mode : {"search", "coverage"}) {
    if (edit_distance(word, mode) <= 2) return mode;
  }
  return std::nullopt;
}

}  // namespace dmcheck
