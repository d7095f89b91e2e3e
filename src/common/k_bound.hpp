// The ends of ranges of k, which reach 2^64 (one past the largest k), and their decimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dmcheck {

__extension__ using k_bound = unsigned __int128;  // a range end, up to 2^64

inline constexpr k_bound two_to_64 = k_bound{1} << 64;

// The decimal text of a range end (2^64 as 18446744073709551616).
std::string to_decimal(k_bound value);

// "[begin, end)" in decimal.
std::string range_text(k_bound begin, k_bound end);

// Whether a decimal may start with a zero that does not stand alone ("007").
enum class leading_zeros {
  refused,  // one text for each value, as files the program writes keep them
  allowed,  // as a user may type them
};

// The value of text, made of ASCII decimal digits only (no sign, space or point) and at least
// one, when it is at most limit (any limit up to 2^64; text of any length is safe, a value
// past the limit never overflows); else nullopt.
std::optional<k_bound> parse_decimal(std::string_view text, k_bound limit, leading_zeros zeros);

}  // namespace dmcheck
