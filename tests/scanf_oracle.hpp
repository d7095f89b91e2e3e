// The C library's own reading of a term line: glibc's sscanf(line, "2*%llu*(2^%u-1)+1", ...)
// with the one deliberate difference that digits past a field (k >= 2^64, n >= 2^32) make the
// line malformed. The oracle of the classifier's equivalence test and of its fuzz target.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "input/term_line.hpp"

namespace dmcheck::testing {

struct scanf_outcome {
  line_kind kind = line_kind::malformed;
  std::uint64_t k = 0;
  std::uint32_t n = 0;
  bool past_field = false;  // sscanf converted both numbers, but one exceeds its field
};

// Skips what a numeric conversion skips (isspace in the "C" locale, then a sign) and tells
// whether the digits found there, without their leading zeros, are at most limit. Compares
// decimal strings so that it shares no arithmetic with the code under test.
inline bool digits_fit(const std::string& line, std::size_t& pos, std::string_view limit) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(line.c_str()[i]); };
  while (std::isspace(at(pos))) ++pos;
  if (at(pos) == '+' || at(pos) == '-') ++pos;
  const std::size_t begin = pos;
  while (std::isdigit(at(pos))) ++pos;
  if (pos == begin) throw std::logic_error("sscanf converted a number the re-scan cannot find");
  std::size_t first = begin;
  while (first < pos && line[first] == '0') ++first;
  const std::string_view digits(line.data() + first, pos - first);
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// read is one non-empty read; throws std::logic_error if sscanf and the re-scan disagree.
inline scanf_outcome scanf_oracle(std::string_view read) {
  if (read[0] == '\n' || read[0] == '\r' || read[0] == '\0') return {line_kind::blank};
  // sscanf sees the read up to its first NUL, which c_str() supplies.
  const std::string line(read.substr(0, read.find('\0')));
  unsigned long long k = 0;
  unsigned n = 0;
  if (std::sscanf(line.c_str(), "2*%llu*(2^%u-1)+1", &k, &n) != 2) return {line_kind::malformed};
  std::size_t pos = 2;  // past "2*"
  const bool k_fits = digits_fit(line, pos, "18446744073709551615");
  if (line.compare(pos, 4, "*(2^") != 0) throw std::logic_error("re-scan lost the literal");
  pos += 4;
  const bool n_fits = digits_fit(line, pos, "4294967295");
  if (!k_fits || !n_fits) return {line_kind::malformed, 0, 0, true};
  return {line_kind::term, k, n};
}

}  // namespace dmcheck::testing
