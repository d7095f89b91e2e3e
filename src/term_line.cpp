#include "term_line.hpp"

#include <cstring>

namespace dmcheck {
namespace {

// isspace() in the "C" locale: what a numeric conversion skips.
constexpr bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr std::uint64_t powers_of_ten[9] = {1,      10,      100,      1000,     10000,
                                            100000, 1000000, 10000000, 100000000};

// How many of the eight bytes of a little-endian word, from its lowest, are ASCII digits.
// A byte below '0' sets its top bit in the difference and one above '9' in the sum; a
// borrow or carry only ever runs upwards from such a byte, past the digits counted.
inline unsigned leading_digits(std::uint64_t bytes) {
  const std::uint64_t not_digit =
      ((bytes - 0x3030303030303030) | (bytes + 0x4646464646464646)) & 0x8080808080808080;
  return not_digit == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(not_digit)) / 8;
}

// The value of the count (1 to 8) ASCII digits in the lowest bytes of a word.
inline std::uint64_t digits_value(std::uint64_t bytes, unsigned count) {
  std::uint64_t v = (bytes - 0x3030303030303030) << (8 * (8 - count));
  v = (v * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
}

// Reads an optionally signed decimal number as a %llu / %u conversion would, into a field
// whose largest value is max. Fails on no digits and on a magnitude above max. digits is
// set to the significant digits as written when they print the value unchanged (no minus
// sign, not zero), else left empty.
bool read_number(std::string_view text, std::size_t& pos, std::uint64_t max, std::uint64_t& value,
                 std::string_view* digits_seen = nullptr) {
  const std::size_t size = text.size();
  while (pos < size && is_c_space(text[pos])) ++pos;
  bool negative = false;
  if (pos < size && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos >= size || !is_digit(text[pos])) return false;
  while (pos < size && text[pos] == '0') ++pos;
  const std::size_t first = pos;
  // Without overflow checks on the hot path, eight digits a step: 19 significant digits
  // always fit in 64 bits, 20 may (2^64-1 has 20), more never do. Only the rare 20-digit
  // number is redone with checks. (The parse was a fifth of a whole run at n = 61.)
  std::uint64_t magnitude = 0;
  while (size - pos >= 8) {
    std::uint64_t bytes;
    std::memcpy(&bytes, text.data() + pos, 8);
    const unsigned count = leading_digits(bytes);
    if (count == 0) break;
    magnitude = magnitude * powers_of_ten[count] + digits_value(bytes, count);
    pos += count;
    if (count < 8) break;
  }
  for (; pos < size; ++pos) {
    const unsigned digit = static_cast<unsigned char>(text[pos]) - unsigned{'0'};
    if (digit > 9) break;
    magnitude = magnitude * 10 + digit;
  }
  const std::size_t digits = pos - first;
  if (digits > 20) return false;
  if (digits == 20) {
    magnitude = 0;
    for (std::size_t i = first; i < pos; ++i) {
      if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(text[i] - '0'),
                                 &magnitude)) {
        return false;
      }
    }
  }
  if (magnitude > max) return false;
  value = negative ? (0 - magnitude) & max : magnitude;
  if (digits_seen != nullptr && !negative && digits > 0) {
    *digits_seen = text.substr(first, digits);
  }
  return true;
}

template <std::size_t N>
bool read_literal(std::string_view text, std::size_t& pos, const char (&literal)[N]) {
  constexpr std::size_t length = N - 1;
  if (text.size() - pos < length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[pos + i] != literal[i]) return false;
  }
  pos += length;
  return true;
}

}  // namespace

classified_line classify_line(std::string_view read) {
  if (read.empty() || read[0] == '\n' || read[0] == '\r' || read[0] == '\0') {
    return {line_kind::blank, {}, {}};
  }
  // The formatted input sees the read only as far as its first NUL byte. A NUL matches no
  // character of the pattern and no digit, so the parse below stops at one by itself.
  const std::string_view text = read;
  std::size_t pos = 0;
  std::uint64_t k = 0;
  std::uint64_t n = 0;
  std::string_view k_digits;
  if (!read_literal(text, pos, "2*") || !read_number(text, pos, UINT64_MAX, k, &k_digits) ||
      !read_literal(text, pos, "*(2^") || !read_number(text, pos, UINT32_MAX, n)) {
    return {line_kind::malformed, {}, {}};
  }
  // What follows the exponent is never examined.
  return {line_kind::term, {k, static_cast<std::uint32_t>(n)}, k_digits};
}

}  // namespace dmcheck
