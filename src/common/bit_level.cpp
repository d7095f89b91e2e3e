#include "common/bit_level.hpp"

#include <gmp.h>

namespace dmcheck {
namespace {

// ceil((2^b - 1) / (2*(2^n - 1))): the smallest k with 2*k*(2^n-1)+1 >= 2^b. Exact in GMP;
// b <= n + 64 keeps the numbers small and the quotient below 2^64.
k_bound smallest_k_reaching(std::uint32_t n, std::uint64_t b) {
  mpz_t power, divisor;
  mpz_init(power);
  mpz_init(divisor);
  mpz_ui_pow_ui(power, 2, b);
  mpz_sub_ui(power, power, 1);
  mpz_ui_pow_ui(divisor, 2, n);
  mpz_sub_ui(divisor, divisor, 1);
  mpz_mul_2exp(divisor, divisor, 1);
  mpz_cdiv_q(power, power, divisor);
  // At most 2^64 + a little here (b <= n + 65): two 64-bit halves.
  mpz_t high;
  mpz_init(high);
  mpz_tdiv_q_2exp(high, power, 64);
  const k_bound value = (k_bound{mpz_get_ui(high)} << 64) |
                        k_bound{static_cast<std::uint64_t>(mpz_getlimbn(power, 0))};
  mpz_clear(high);
  mpz_clear(power);
  mpz_clear(divisor);
  return value;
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
