// Classification of one read of a candidate list: blank, a term, or malformed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace dmcheck {

// One candidate divisor q = 2*k*(2^n-1)+1 of 2^(2^n-1)-1.
struct term {
  std::uint64_t k = 0;
  std::uint32_t n = 0;
  friend bool operator==(const term&, const term&) = default;
};

enum class line_kind { blank, term, malformed };

struct classified_line {
  line_kind kind = line_kind::malformed;
  term value;  // meaningful only when kind == line_kind::term
  // For a term: k's decimal digits as they stand in the read, when they print k exactly (no
  // minus sign, not zero); empty otherwise. Lets output copy instead of format.
  std::string_view k_digits;
};

// Classifies one read (its bytes, including its line feed when it has one), accepting exactly
// what the C library's formatted input accepts for the pattern "2*%llu*(2^%u-1)+1" with two
// conversions, except that a number whose digits exceed its field (k >= 2^64, n >= 2^32) is
// malformed rather than silently clamped or truncated. A minus sign negates modulo the field.
classified_line classify_line(std::string_view read);

namespace term_line_detail {

// The word arithmetic reads digits from the lowest byte of a little-endian word up.
static_assert(std::endian::native == std::endian::little);

inline std::uint64_t load_word(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

inline constexpr std::uint64_t two_star = std::uint64_t{'2'} | std::uint64_t{'*'} << 8;

inline constexpr std::uint64_t powers_of_ten[9] = {1,      10,      100,      1000,     10000,
                                                   100000, 1000000, 10000000, 100000000};

// The top bit of each byte of a word from the lowest that is not an ASCII digit on up (the
// bytes above that one are flagged or not at random). A byte below '0' sets its top bit in
// the difference and one above '9' in the sum; a borrow or carry only ever runs upwards
// from such a byte, past the digits below it.
inline std::uint64_t not_digits(std::uint64_t bytes) {
  return ((bytes - 0x3030303030303030) | (bytes + 0x4646464646464646)) & 0x8080808080808080;
}

// How many of the eight bytes of a word, from its lowest, are ASCII digits.
inline unsigned leading_digits(std::uint64_t bytes) {
  const std::uint64_t not_digit = not_digits(bytes);
  return not_digit == 0 ? 8 : static_cast<unsigned>(std::countr_zero(not_digit)) / 8;
}

// Whether the lowest count (1 to 8) bytes of a word are all ASCII digits.
inline bool all_digits(std::uint64_t bytes, std::size_t count) {
  const std::uint64_t low = count == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << 8 * count) - 1;
  return (not_digits(bytes) & low) == 0;
}

// The value of the count (1 to 8) ASCII digits in the lowest bytes of a word: pairs, then
// fours, then all eight combined by three multiplications.
inline std::uint64_t digits_value(std::uint64_t bytes, unsigned count) {
  std::uint64_t v = (bytes - 0x3030303030303030) << (8 * (8 - count));
  v = (v * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
}

// The value of digits (1 to 20) ASCII digits at text; false when it exceeds 2^64-1. Reads
// the words text[0, 8), and text[8, 16) past 8 digits and text[16, 24) past 16.
inline bool digits_value_at(const char* text, std::size_t digits, std::uint64_t& value) {
  if (digits <= 8) {
    value = digits_value(load_word(text), static_cast<unsigned>(digits));
    return true;
  }
  const std::uint64_t high = digits_value(load_word(text), 8);
  if (digits <= 16) {
    const auto low_digits = static_cast<unsigned>(digits - 8);
    value = high * powers_of_ten[low_digits] + digits_value(load_word(text + 8), low_digits);
    return true;
  }
  // Below 10^16 and 10^4: only 20 digits can overflow.
  const std::uint64_t middle = high * 100000000 + digits_value(load_word(text + 8), 8);
  const auto low_digits = static_cast<unsigned>(digits - 16);
  return !__builtin_mul_overflow(middle, powers_of_ten[low_digits], &value) &&
         !__builtin_add_overflow(value, digits_value(load_word(text + 16), low_digits), &value);
}

}  // namespace term_line_detail

// classify_line with a fast path for the lines of a list, which differ only in k. Once a
// read "2*" + k's digits + rest has been parsed, a later read of "2*", digits and the same
// rest has the same exponent, so it is classified by checking its digits and comparing its
// rest as a block (three word loads) instead of parsing it. Every other read goes to
// classify_line, so the answers are always classify_line's. One object per thread: it holds
// the last such rest seen.
//
// Why that is classify_line's answer: classify_line reads "2*", then k's digits (when no
// white space, sign or 0 stands first) up to the first byte that is not a digit, then
// parses only the bytes from there to the read's end for the exponent. A rest is remembered
// only from a read where k's digits stood right after "2*" and ended where it starts, so it
// starts with a non-digit, and classify_line found a term in it with exponent n_. A read of
// "2*", then digits whose first is not 0, then those same bytes is therefore a term with
// those digits as k (when they fit in 64 bits) and exponent n_.
class term_line_parser {
 public:
  classified_line classify(std::string_view read) {
    using namespace term_line_detail;
    // 1 to 20 digits between "2*" and a remembered rest (unsigned: a shorter read wraps).
    const std::size_t digits = read.size() - 2 - rest_size_;
    const char* const text = read.data();
    std::uint64_t k;
    // The rest's 8 bytes or more follow the digits, so each word loaded lies in the read.
    if (rest_size_ != 0 && digits - 1 < 20 && (load_word(text) & 0xFFFF) == two_star &&
        rest_follows(text + 2 + digits) && text[2] != '0' &&
        all_digits(load_word(text + 2), digits < 8 ? digits : 8) &&
        (digits <= 8 || all_digits(load_word(text + 10), digits < 16 ? digits - 8 : 8)) &&
        (digits <= 16 || all_digits(load_word(text + 18), digits - 16)) &&
        digits_value_at(text + 2, digits, k)) {
      return {line_kind::term, {k, n_}, read.substr(2, digits)};
    }
    return classify_and_remember(read);
  }

  // Classifies the read that starts rest (at a read boundary; not empty) and sets length to
  // that read's length, as read_length gives it. A line of the remembered shape is found
  // without searching for its line feed: its rest ends with one, which a read holds only as
  // its last byte. At n = 61 with 48-bit k, 4.5 ns a line against 14.7 ns for
  // for_each_read and classify_line, and 6.7 ns for the fast path after for_each_read's
  // memchr. What bounds it is the chain from one line to the next: load, digit test, count,
  // next line (about 13 cycles); with SSE2 for the digits that chain grew by the move from a
  // vector register, and a line took 5.3 ns against 4.6 ns.
  classified_line classify_next(std::string_view rest, std::size_t& length) {
    using namespace term_line_detail;
    const char* const text = rest.data();
    const std::size_t size = rest.size();
    // k's digits are counted a word at a time while the words lie in rest; a count cut short
    // by its end leaves a digit where the remembered rest, which starts with a non-digit, is
    // compared, and the comparison fails.
    if (rest_ends_line_ && size >= 10 && (load_word(text) & 0xFFFF) == two_star) {
      std::size_t digits = leading_digits(load_word(text + 2));
      if (digits == 8 && size >= 18) {
        digits += leading_digits(load_word(text + 10));
        if (digits == 16 && size >= 26) digits += leading_digits(load_word(text + 18));
      }
      std::uint64_t k;
      if (digits - 1 < 20 && 2 + digits + rest_size_ <= size && rest_follows(text + 2 + digits) &&
          text[2] != '0' && digits_value_at(text + 2, digits, k)) {
        length = 2 + digits + rest_size_;
        return {line_kind::term, {k, n_}, rest.substr(2, digits)};
      }
    }
    return classify_next_read(rest, length);
  }

 private:
  // Bytes after k's digits that the fast path compares as words: a term's rest is 11 bytes
  // at n < 10 with its line feed, 20 at n = 2^32-1.
  static constexpr std::size_t min_rest = 8;
  static constexpr std::size_t max_rest = 24;

  // Whether the remembered rest stands at bytes, which has at least rest_size_ bytes.
  bool rest_follows(const char* bytes) const {
    using term_line_detail::load_word;
    return load_word(bytes) == rest_words_[0] && load_word(bytes + middle_) == rest_words_[1] &&
           load_word(bytes + rest_size_ - 8) == rest_words_[2];
  }

  classified_line classify_and_remember(std::string_view read);
  classified_line classify_next_read(std::string_view rest, std::size_t& length);

  // The remembered rest as the words at its offsets 0, middle_ and rest_size_ - 8.
  std::uint64_t rest_words_[3] = {};
  std::size_t rest_size_ = 0;  // 0: nothing remembered
  std::size_t middle_ = 0;
  std::uint32_t n_ = 0;
  bool rest_ends_line_ = false;  // the remembered rest ends with a line feed
};

}  // namespace dmcheck
