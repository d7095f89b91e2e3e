#include "engines/divisor_test.hpp"

namespace dmcheck {

divisor_test::divisor_test() {
  mpz_init(result_);
  mpz_init(base_);
  mpz_init(mersenne_);
  mpz_init(multiplier_);
  mpz_init(modulus_);
}

divisor_test::~divisor_test() {
  mpz_clear(result_);
  mpz_clear(base_);
  mpz_clear(mersenne_);
  mpz_clear(multiplier_);
  mpz_clear(modulus_);
}

void divisor_test::setup(std::uint32_t n, method how) {
  n_ = n;
  by_squarings_ =
      how == method::squarings || (how == method::automatic && n >= squarings_from_exponent);
  mpz_set_ui(mersenne_, 2);
  mpz_pow_ui(mersenne_, mersenne_, n);
  mpz_sub_ui(mersenne_, mersenne_, 1);
  mpz_set_ui(base_, 2);
}

bool divisor_test::divides(std::uint64_t k) {
  // Built from 32-bit halves so all 64 bits survive where GMP's word is 32 bits wide.
  mpz_set_ui(multiplier_, static_cast<unsigned long>(k >> 32));
  mpz_mul_2exp(multiplier_, multiplier_, 32);
  mpz_add_ui(multiplier_, multiplier_, static_cast<unsigned long>(k & 0xffffffffu));
  mpz_mul(modulus_, multiplier_, mersenne_);
  mpz_mul_ui(modulus_, modulus_, 2);
  mpz_add_ui(modulus_, modulus_, 1);
  if (by_squarings_) {
    if (mpz_cmp_ui(modulus_, 1) == 0) return false;  // q = 1 divides nothing here
    mpz_set_ui(result_, 2);
    for (std::uint32_t i = 0; i < n_; ++i) {
      mpz_mul(result_, result_, result_);
      mpz_tdiv_r(result_, result_, modulus_);
    }
    return mpz_cmp_ui(result_, 2) == 0;
  }
  mpz_powm(result_, base_, mersenne_, modulus_);
  return mpz_cmp_ui(result_, 1) == 0;
}

}  // namespace dmcheck
