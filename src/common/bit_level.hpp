// Bit levels of q, as searchers name their ranges ("MM127 is done to 2^184"): the q =
// 2*k*(2^n-1)+1 with 2^b1 <= q < 2^b2 are exactly the k of one half-open range, and this
// turns the one into the other with exact integer arithmetic.
#pragma once

#include <cstdint>
#include <string>

#include "common/k_bound.hpp"

namespace dmcheck {

// The highest bit level that multipliers k < 2^64 reach at n: every such q is below
// 2^(n+65), and [2^b1, 2^(n+64)) needs k below about 2^63 + 2^63/(2^n-1), while 2^(n+65)
// would need k past 2^64.
inline std::uint64_t max_bit_level(std::uint32_t n) {
  return std::uint64_t{n} + 64;
}

struct bit_level_range {
  std::uint64_t k_min;  // the smallest k with q >= 2^b1 (0 for b1 = 0: q = 1)
  k_bound k_max;        // the smallest k with q >= 2^b2
};

// Why [2^b1, 2^b2) at n gives no range of k to search.
enum class bit_level_fault {
  none,
  not_ascending,  // b1 >= b2
  beyond_k,       // b2 > max_bit_level(n): k past 2^64 would be needed
  holds_no_k,     // no q of the form lies in it (k_min == k_max)
};

bit_level_fault bit_level_fault_of(std::uint32_t n, std::uint64_t b1, std::uint64_t b2);

// The range of k for n >= 1 and bit levels with bit_level_fault_of(n, b1, b2) == none.
bit_level_range k_range_of_bits(std::uint32_t n, std::uint64_t b1, std::uint64_t b2);

// The reason for a fault, for a message: "bit level 90 is beyond ...".
std::string bit_level_reason(bit_level_fault fault, std::uint32_t n, std::uint64_t b1,
                             std::uint64_t b2);

}  // namespace dmcheck
