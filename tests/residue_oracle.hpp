// GMP oracle for the Montgomery kernels: the exact residue each kernel must produce.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <vector>

#include "kernel.hpp"

namespace dmcheck::testing {

// x = 2^(2^n) * R^-(2^n-1) mod q with R = 2^r_bits and q = 2*k*(2^n-1)+1, as
// residue_words(n) little-endian 64-bit words.
inline std::vector<std::uint64_t> montgomery_residue(std::uint32_t n, std::uint64_t k,
                                                     unsigned r_bits) {
  mpz_t q, m, x, r_inverse, e;
  mpz_inits(q, m, x, r_inverse, e, nullptr);
  mpz_set_ui(m, 1);
  mpz_mul_2exp(m, m, n);
  mpz_sub_ui(m, m, 1);
  mpz_import(q, 1, -1, sizeof k, 0, 0, &k);
  mpz_mul(q, q, m);
  mpz_mul_2exp(q, q, 1);
  mpz_add_ui(q, q, 1);
  std::vector<std::uint64_t> words(residue_words(n), 0);
  if (mpz_cmp_ui(q, 1) > 0) {
    mpz_set_ui(e, 1);
    mpz_mul_2exp(e, e, n);
    mpz_set_ui(x, 2);
    mpz_powm(x, x, e, q);
    mpz_set_ui(r_inverse, 1);
    mpz_mul_2exp(r_inverse, r_inverse, r_bits);
    mpz_invert(r_inverse, r_inverse, q);
    mpz_powm(r_inverse, r_inverse, m, q);
    mpz_mul(x, x, r_inverse);
    mpz_mod(x, x, q);
    mpz_export(words.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, x);
  }
  mpz_clears(q, m, x, r_inverse, e, nullptr);
  return words;
}

}  // namespace dmcheck::testing
