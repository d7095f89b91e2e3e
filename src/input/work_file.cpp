#include "input/work_file.hpp"

#include <algorithm>

#include "common/bit_level.hpp"
#include "common/failure.hpp"
#include "common/whole_number.hpp"

namespace dmcheck {
namespace {

constexpr std::string_view blanks = " \t";

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The words of text, split at blanks.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t at = text.find_first_not_of(blanks); at != std::string_view::npos;) {
    const std::size_t end = std::min(text.find_first_of(blanks, at), text.size());
    words.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(blanks, end);
  }
  return words;
}

// Each reader fills reading.assignment or says what is wrong in reading.fault.

bool read_exponent(std::string_view text, std::uint32_t& n, std::string& fault) {
  const auto value = parse_exponent(text);
  if (!value) fault = invalid_exponent_reason(text);
  n = value.value_or(0);
  return value.has_value();
}

bool read_bit_level(std::string_view text, std::uint64_t& level, std::string& fault) {
  const auto value = parse_bit_level(text);
  if (!value) fault = invalid_bit_level_reason(text);
  level = value.value_or(0);
  return value.has_value();
}

// MMFactor=N,B1,B2 (the text after the '=').
void read_mmfactor(std::string_view values, work_line_reading& reading) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t comma = values.find(',', at);
    fields.push_back(trimmed(values.substr(at, comma - at)));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (fields.size() != 3) {
    reading.fault = "MMFactor= takes three numbers, N,B1,B2";
    return;
  }
  std::uint32_t n = 0;
  std::uint64_t low = 0, high = 0;
  if (!read_exponent(fields[0], n, reading.fault) ||
      !read_bit_level(fields[1], low, reading.fault) ||
      !read_bit_level(fields[2], high, reading.fault)) {
    return;
  }
  const bit_level_fault fault = bit_level_fault_of(n, low, high);
  if (fault != bit_level_fault::none) {
    reading.fault = bit_level_reason(fault, n, low, high);
    if (fault == bit_level_fault::beyond_k) {
      reading.fault +=
          "; for k up to 2^64 write a 'search " + std::to_string(n) + " KMIN KMAX' line";
    }
    return;
  }
  const bit_level_range k = k_range_of_bits(n, low, high);
  reading.assignment = work_assignment{n, k.k_min, k.k_max, std::nullopt};
}

bool read_k(std::string_view text, const char* what, k_bound& k, std::string& fault) {
  const auto value = parse_whole_number(text);
  if (!value) {
    fault = std::string("invalid ") + what + " '" + std::string(text) +
            "' (a whole number up to 2^64: decimal, AeB, 2^B or A*2^B)";
    return false;
  }
  k = *value;
  return true;
}

bool read_sieve_limit(std::string_view text, const sieve_limit_bounds& bounds, std::uint64_t& limit,
                      std::string& fault) {
  const auto value = parse_whole_number(text);
  if (!value || *value < bounds.least || *value > bounds.most) {
    fault = "invalid sieve limit '" + std::string(text) + "' (from " +
            std::to_string(bounds.least) + " to " + std::to_string(bounds.most) + ")";
    return false;
  }
  limit = static_cast<std::uint64_t>(*value);
  return true;
}

// The options of a search line after N KMIN KMAX: --sieve-limit P (or =P) alone.
bool read_search_options(const std::vector<std::string_view>& words,
                         const sieve_limit_bounds& bounds, work_assignment& assignment,
                         std::string& fault) {
  constexpr std::string_view option = "--sieve-limit";
  for (std::size_t i = 4; i < words.size(); ++i) {
    std::string_view value;
    if (words[i] == option) {
      if (i + 1 == words.size()) {
        fault = "'--sieve-limit' needs a value";
        return false;
      }
      value = words[++i];
    } else if (words[i].starts_with(option) && words[i][option.size()] == '=') {
      value = words[i].substr(option.size() + 1);
    } else {
      fault = "unexpected '" + std::string(words[i]) +
              "' (a search line takes N KMIN KMAX and --sieve-limit P)";
      return false;
    }
    std::uint64_t limit = 0;
    if (!read_sieve_limit(value, bounds, limit, fault)) return false;
    assignment.sieve_limit = limit;
  }
  return true;
}

// search N KMIN KMAX [--sieve-limit P]
void read_search(const std::vector<std::string_view>& words, const sieve_limit_bounds& bounds,
                 work_line_reading& reading) {
  if (words.size() < 4) {
    reading.fault = "a search line needs N, KMIN and KMAX";
    return;
  }
  work_assignment assignment;
  k_bound k_min = 0;
  if (!read_exponent(words[1], assignment.n, reading.fault) ||
      !read_k(words[2], "KMIN", k_min, reading.fault) ||
      !read_k(words[3], "KMAX", assignment.k_max, reading.fault)) {
    return;
  }
  if (k_min >= assignment.k_max) {
    reading.fault = "empty range: KMIN '" + std::string(words[2]) + "' is not below KMAX '" +
                    std::string(words[3]) + "'";
    return;
  }
  assignment.k_min = static_cast<std::uint64_t>(k_min);
  if (!read_search_options(words, bounds, assignment, reading.fault)) return;
  reading.assignment = assignment;
}

}  // namespace

work_line_reading read_work_line(std::string_view line, const sieve_limit_bounds& bounds) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trimmed(line);
  work_line_reading reading;
  if (line.empty() || line.front() == '#') return reading;
  // "MMFactor=N,B1,B2", blanks allowed before the '=' as after it.
  constexpr std::string_view mmfactor = "MMFactor";
  if (line.starts_with(mmfactor)) {
    const std::size_t equals = line.find_first_not_of(blanks, mmfactor.size());
    if (equals != std::string_view::npos && line[equals] == '=') {
      read_mmfactor(line.substr(equals + 1), reading);
      return reading;
    }
  }
  const std::vector<std::string_view> words = words_of(line);
  if (words.front() == "search") {
    read_search(words, bounds, reading);
    return reading;
  }
  reading.fault =
      "not an assignment (MMFactor=N,B1,B2 or search N KMIN KMAX [--sieve-limit P]),"
      " a blank line or a comment (#)";
  return reading;
}

std::vector<work_line> work_file_lines(std::string_view text) {
  std::vector<work_line> lines;
  // A byte-order mark, which Windows editors put first, stays in the file, out of line 1.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  for (std::size_t at = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
       at < text.size();) {
    const std::size_t line_feed = text.find('\n', at);
    const std::size_t end = line_feed == std::string_view::npos ? text.size() : line_feed + 1;
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\n')) line.remove_suffix(1);
    lines.push_back({lines.size() + 1, at, end, line, std::nullopt});
    at = end;
  }
  return lines;
}

std::vector<work_line> read_work_file(std::string_view text, const std::string& path,
                                      const sieve_limit_bounds& bounds) {
  std::vector<work_line> lines = work_file_lines(text);
  for (work_line& line : lines) {
    work_line_reading reading = read_work_line(line.text, bounds);
    if (!reading.fault.empty()) {
      throw failure(exit_bad_input,
                    path + ":" + std::to_string(line.number) + ": " + reading.fault);
    }
    line.assignment = reading.assignment;
  }
  return lines;
}

}  // namespace dmcheck
