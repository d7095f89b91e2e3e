// The command line: dmcheck [OPTIONS] LIST, dmcheck search N KMIN KMAX [OPTIONS] (or N --bits
// B1 B2), dmcheck work FILE [OPTIONS], and the other modes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mode.hpp"
#include "common/k_bound.hpp"       // k_bound
#include "common/tuning.hpp"        // check_default_max_seconds
#include "common/whole_number.hpp"  // parse_whole_number, which the command line reads numbers with
#include "engines/engine_name.hpp"
#include "records/result_record.hpp"  // searcher_names

namespace dmcheck {

// --bits B1 B2: the range 2^B1 <= q < 2^B2, which the command line turns into k_min, k_max.
struct bit_levels {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};

// What a search is asked to cover.
struct search_request {
  std::uint32_t n = 0;
  std::uint64_t k_min = 0;
  k_bound k_max = 0;
  std::optional<bit_levels> bits;            // given as bit levels of q instead of KMIN KMAX
  std::optional<std::uint64_t> sieve_limit;  // unset: the default for the exponent
  unsigned part_index = 1;                   // --part I/N: the I-th of N sub-ranges
  unsigned part_count = 1;
  bool print_candidates = false;
  std::optional<std::string> checkpoint;  // --checkpoint FILE; unset: the default name
  bool no_checkpoint = false;
  double checkpoint_interval = 60;  // seconds
  // --user and --computer as given ("" records none); unset: the defaults (searcher_names_for).
  std::optional<std::string> user;
  std::optional<std::string> computer;
};

struct options {
  dmcheck::command command = command::list;  // the first positional argument's
  dmcheck::mode mode = mode::list;           // what the run does
  search_request range;                      // also coverage's N, KMIN and KMAX
  std::vector<std::string> coverage_files;
  std::optional<std::string> coverage_map;     // --svg FILE: the picture of the coverage
  std::optional<bool> coverage_map_log_scale;  // --scale log (true) or linear; unset: linear
  std::vector<std::string> verify_files;
  // --max-seconds S: verify's and coverage's budget a record (modes/check_cost.hpp).
  double max_seconds = tuning::check_default_max_seconds;
  std::string work_file;
  std::string program;  // argv[0], as the program was started
  // The arguments as given, for the command that resumes a stopped search.
  std::vector<std::string> arguments;
  // The options as given, each with its value, without "--" and the positional arguments.
  std::vector<std::string> option_words;
  std::string list_path;                       // "-" is standard input
  std::vector<std::string> ignored_arguments;  // list mode: the positional ones after the list
  engine_name engine = engine_name::automatic;
  // --device N: the device of a device engine, as dmcheck devices numbers them; unset: the
  // first GPU, else the first device.
  std::optional<unsigned> device;
  std::optional<unsigned> threads;  // unset: every CPU this process may run on
  bool quiet = false;
  std::optional<bool> progress;                 // unset: decided by what the standard streams are
  std::optional<std::uint64_t> self_test_seed;  // --seed: of the self-test's random range
};

inline constexpr unsigned max_threads = 1024;
inline constexpr std::uint64_t max_check_seconds = 1000000000;  // --max-seconds: 31 years

// Throws failure with exit_usage and the reason on a malformed command line.
options parse_options(int argc, char** argv);

// The mode that word may be a typing error for ("serach": "search"); a path with a '/' is
// none.
std::optional<std::string_view> mistyped_mode(std::string_view word);

// The names a search records: each as --user or --computer gave it ("" for none), else the
// environment's DMCHECK_USER or DMCHECK_COMPUTER (nullptr or "": not set), else no user and
// host_name for the computer (left out when it is no name). Each is held to
// given_name_problem; a variable that holds no name is refused: failure with exit_usage,
// naming it, without usage lines (the mode's are added by the caller).
searcher_names choose_searcher_names(const search_request& range, const char* user_variable,
                                     const char* computer_variable, std::string_view host_name);

// choose_searcher_names with this process's environment and the host name (gethostname).
searcher_names searcher_names_for(const search_request& range);

}  // namespace dmcheck
