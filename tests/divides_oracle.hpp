// Whether q = 2k(2^n-1)+1 divides MM(n) = 2^(2^n-1)-1: 2^M mod q == 1 by one plain mpz_powm,
// straight from the definition, for the tests to hold the engines' finds to.
#pragma once

#include <gmp.h>

#include <cstdint>

namespace dmcheck::testing {

inline bool divides_by_definition(std::uint32_t n, std::uint64_t k) {
  mpz_t m, q, r;
  mpz_inits(m, q, r, nullptr);
  mpz_ui_pow_ui(m, 2, n);
  mpz_sub_ui(m, m, 1);
  mpz_set_ui(q, static_cast<unsigned long>(k >> 32));
  mpz_mul_2exp(q, q, 32);
  mpz_add_ui(q, q, static_cast<unsigned long>(k & 0xffffffffu));
  mpz_mul(q, q, m);
  mpz_mul_ui(q, q, 2);
  mpz_add_ui(q, q, 1);
  mpz_set_ui(r, 2);
  mpz_powm(r, r, m, q);
  const bool divides = mpz_cmp_ui(r, 1) == 0;
  mpz_clears(m, q, r, nullptr);
  return divides;
}

}  // namespace dmcheck::testing
