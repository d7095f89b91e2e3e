// The range of k that bit levels of q make, from the definition: q = 2*k*(2^n-1)+1 computed
// in GMP, and the smallest k with q >= 2^b found by bisection on it.
#pragma once

#include <gmp.h>

#include <cstdint>

namespace dmcheck::testing {

__extension__ using oracle_k = unsigned __int128;

// Whether q = 2*k*(2^n-1)+1 >= 2^b.
inline bool q_reaches(std::uint32_t n, oracle_k k, std::uint64_t b) {
  mpz_t q, other;
  mpz_init(q);
  mpz_init(other);
  mpz_set_ui(other, static_cast<unsigned long>(k >> 64));
  mpz_mul_2exp(other, other, 64);
  mpz_add_ui(other, other, static_cast<unsigned long>(k & UINT64_MAX));
  mpz_ui_pow_ui(q, 2, n);
  mpz_sub_ui(q, q, 1);
  mpz_mul(q, q, other);
  mpz_mul_2exp(q, q, 1);
  mpz_add_ui(q, q, 1);
  mpz_ui_pow_ui(other, 2, b);
  const bool reaches = mpz_cmp(q, other) >= 0;
  mpz_clear(q);
  mpz_clear(other);
  return reaches;
}

// The smallest k with q >= 2^b, by bisection over [0, 2^66] (q(2^66) >= 2^b for b <= n + 67).
inline oracle_k smallest_k_reaching(std::uint32_t n, std::uint64_t b) {
  oracle_k low = 0;
  oracle_k high = oracle_k{1} << 66;
  while (low < high) {
    const oracle_k middle = low + (high - low) / 2;
    if (q_reaches(n, middle, b)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

}  // namespace dmcheck::testing
