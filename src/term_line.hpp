// Classification of one read of a candidate list: blank, a term, or malformed.
#pragma once

#include <cstdint>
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

}  // namespace dmcheck
