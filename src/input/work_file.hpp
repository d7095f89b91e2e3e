// The work file of dmcheck work: one assignment a line, in the form searchers' programs read
// (MMFactor=N,B1,B2: the q with 2^B1 <= q < 2^B2) or as the search command's own arguments
// (search N KMIN KMAX [--sieve-limit P]); blank lines and comments (#) are kept and skipped.
//
//   # MM61 to 2^110, then a range of k of MM127
//   MMFactor=61,100,110
//   search 127 1e12 2e12 --sieve-limit 2^22
//
// A line may end in CR LF, and spaces or tabs may stand around a line, its values and the '='
// of MMFactor=. A UTF-8 byte-order mark before the first line is no part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/k_bound.hpp"

namespace dmcheck {

// One search: the range [k_min, k_max) at n, with its sieve limit when the line gives one.
struct work_assignment {
  std::uint32_t n = 0;
  std::uint64_t k_min = 0;
  k_bound k_max = 0;
  std::optional<std::uint64_t> sieve_limit;
  bool operator==(const work_assignment&) const = default;
};

// The sieve limits a search takes (the sieve's own bounds, from the caller: input/ comes
// before sieve/).
struct sieve_limit_bounds {
  std::uint64_t least = 0;
  std::uint64_t most = 0;
};

// A line read on its own: an assignment, nothing (blank or a comment), or what is wrong
// with it in fault.
struct work_line_reading {
  std::optional<work_assignment> assignment;
  std::string fault;  // "" for a line that is one of the three
};

// line: without its line feed (a CR before it is part of the line end).
work_line_reading read_work_line(std::string_view line, const sieve_limit_bounds& bounds);

struct work_line {
  std::size_t number = 0;  // from 1
  std::size_t begin = 0;   // where the line starts in the file's text (past a byte-order mark)
  std::size_t end = 0;     // past its line feed, or the text's end for a last line without one
  std::string_view text;   // the line as written, without its line end
  std::optional<work_assignment> assignment;  // none: blank or a comment
};

// The largest work file read: a queue of assignments takes some bytes a line.
inline constexpr std::size_t max_work_file_size = std::size_t{16} << 20;

// Every line of text (pointing into it), none read yet.
std::vector<work_line> work_file_lines(std::string_view text);

// Every line of text (pointing into it), each one read. Throws failure (exit_bad_input)
// as "PATH:LINE: REASON" for the first line that is neither an assignment, blank nor a
// comment, before anything is done.
std::vector<work_line> read_work_file(std::string_view text, const std::string& path,
                                      const sieve_limit_bounds& bounds);

}  // namespace dmcheck
