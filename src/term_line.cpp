#include "term_line.hpp"

namespace dmcheck {
namespace {

// isspace() in the "C" locale: what a numeric conversion skips.
constexpr bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads an optionally signed decimal number as a %llu / %u conversion would, into a field
// whose largest value is max. Fails on no digits and on a magnitude above max.
bool read_number(std::string_view text, std::size_t& pos, std::uint64_t max,
                 std::uint64_t& value) {
  while (pos < text.size() && is_c_space(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos >= text.size() || !is_digit(text[pos])) return false;
  std::uint64_t magnitude = 0;
  bool too_large = false;
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Keep consuming digits after an overflow so the verdict depends on the whole number.
    if (too_large || magnitude > (max - digit) / 10) {
      too_large = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (too_large) return false;
  value = negative ? (0 - magnitude) & max : magnitude;
  return true;
}

bool read_literal(std::string_view text, std::size_t& pos, std::string_view literal) {
  if (text.substr(pos, literal.size()) != literal) return false;
  pos += literal.size();
  return true;
}

}  // namespace

classified_line classify_line(std::string_view read) {
  if (read.empty() || read[0] == '\n' || read[0] == '\r' || read[0] == '\0') {
    return {line_kind::blank, {}};
  }
  // The formatted input sees the read only as far as its first NUL byte.
  const std::string_view text = read.substr(0, read.find('\0'));
  std::size_t pos = 0;
  std::uint64_t k = 0;
  std::uint64_t n = 0;
  if (!read_literal(text, pos, "2*") || !read_number(text, pos, UINT64_MAX, k) ||
      !read_literal(text, pos, "*(2^") || !read_number(text, pos, UINT32_MAX, n)) {
    return {line_kind::malformed, {}};
  }
  // What follows the exponent is never examined.
  return {line_kind::term, {k, static_cast<std::uint32_t>(n)}};
}

}  // namespace dmcheck
