#include "input/term_line.hpp"

#include "input/read_cut.hpp"

namespace dmcheck {
namespace {

using namespace term_line_detail;

// isspace() in the "C" locale: what a numeric conversion skips.
constexpr bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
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
    const std::uint64_t bytes = load_word(text.data() + pos);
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

classified_line term_line_parser::classify_and_remember(std::string_view read) {
  const classified_line line = classify_line(read);
  if (line.kind != line_kind::term || line.k_digits.data() != read.data() + 2) return line;
  const std::string_view rest = read.substr(2 + line.k_digits.size());
  if (rest.size() < min_rest || rest.size() > max_rest) return line;
  rest_size_ = rest.size();
  middle_ = rest_size_ < 16 ? rest_size_ - 8 : 8;
  rest_words_[0] = load_word(rest.data());
  rest_words_[1] = load_word(rest.data() + middle_);
  rest_words_[2] = load_word(rest.data() + rest_size_ - 8);
  n_ = line.value.n;
  rest_ends_line_ = rest.find('\n') == rest.size() - 1;
  return line;
}

classified_line term_line_parser::classify_next_read(std::string_view rest, std::size_t& length) {
  length = read_length(rest);
  return classify(rest.substr(0, length));
}

}  // namespace dmcheck
