// The reference engine: one GMP modular exponentiation per term. Simple and exact; every
// fast engine is tested against it and every find of a fast engine is confirmed by it.
#pragma once

#include <gmp.h>

#include <cstdint>

namespace dmcheck {

class divisor_test {
 public:
  divisor_test();
  ~divisor_test();
  divisor_test(const divisor_test&) = delete;
  divisor_test& operator=(const divisor_test&) = delete;

  // Fixes the exponent n of the list: M = 2^n-1.
  void setup(std::uint32_t n);

  // True when q = 2*k*M+1 divides 2^M-1, i.e. 2^M mod q == 1 (never for q = 1).
  bool divides(std::uint64_t k);

 private:
  // Created once and reused for every term, so testing a term allocates nothing of its own.
  mpz_t result_;
  mpz_t base_;
  mpz_t mersenne_;
  mpz_t multiplier_;
  mpz_t modulus_;
};

}  // namespace dmcheck
