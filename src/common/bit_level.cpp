#include "common/bit_level.hpp"

namespace dmcheck {
namespace {

// ceil((2^b - 1) / (2*(2^n - 1))): the smallest k with 2*k*(2^n-1)+1 >= 2^b, for n >= 1 and
// b <= n + 64, without numbers of n bits (an exponent near 2^32 would need 2^32-bit numbers
// and gigabytes). With D = 2*(2^n-1) = 2^(n+1) - 2:
//   b = 0:           2^0 - 1 = 0, so k = 0;
//   1 <= b <= n:     0 < 2^b - 1 < D, so k = 1;
//   b >= n + 1:      2^b - 1 = (D + 2) * 2^(b-n-1) - 1 = D * 2^(b-n-1) + (2^(b-n) - 1),
//                    so k = 2^(b-n-1) + (the same for b - n).
// b - n - 1 <= 63 keeps every term below 2^64; there are at most 64 / n + 1 of them.
k_bound smallest_k_reaching(std::uint32_t n, std::uint64_t b) {
  k_bound k = 0;
  while (b > n) {
    k += k_bound{1} << (b - n - 1);
    b -= n;
  }
  return k + (b == 0 ? 0 : 1);
}

}  // namespace

bit_level_fault bit_level_fault_of(std::uint32_t n, std::uint64_t b1, std::uint64_t b2) {
  if (b1 >= b2) return bit_level_fault::not_ascending;
  if (b2 > max_bit_level(n)) return bit_level_fault::beyond_k;
  const bit_level_range range = k_range_of_bits(n, b1, b2);
  return range.k_min == range.k_max ? bit_level_fault::holds_no_k : bit_level_fault::none;
}

bit_level_range k_range_of_bits(std::uint32_t n, std::uint64_t b1, std::uint64_t b2) {
  return {static_cast<std::uint64_t>(smallest_k_reaching(n, b1)), smallest_k_reaching(n, b2)};
}

std::string bit_level_reason(bit_level_fault fault, std::uint32_t n, std::uint64_t b1,
                             std::uint64_t b2) {
  switch (fault) {
    case bit_level_fault::not_ascending:
      return "empty bit range: B1 " + std::to_string(b1) + " is not below B2 " + std::to_string(b2);
    case bit_level_fault::beyond_k:
      return "bit level " + std::to_string(b2) +
             " is beyond what k < 2^64 reaches at N = " + std::to_string(n) + " (at most " +
             std::to_string(max_bit_level(n)) + ")";
    case bit_level_fault::holds_no_k:
      return "no q = 2*k*(2^" + std::to_string(n) + "-1)+1 lies in [2^" + std::to_string(b1) +
             ", 2^" + std::to_string(b2) + ")";
    case bit_level_fault::none:
      break;
  }
  return "";
}

}  // namespace dmcheck
