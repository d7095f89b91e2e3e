// The reference engine: GMP modular exponentiation, one term at a time. Simple and exact;
// every fast engine is tested against it and every find of a fast engine is confirmed by it.
#pragma once

#include <gmp.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace dmcheck {

class divisor_test {
 public:
  divisor_test();
  ~divisor_test();
  divisor_test(const divisor_test&) = delete;
  divisor_test& operator=(const divisor_test&) = delete;

  // How 2^M mod q is computed. GMP's mpz_powm precomputes a table of powers whose size grows
  // with q and with the exponent's length (at n = 2^32 - 1 it asked for 256 GiB and aborted),
  // so past squarings_from_exponent the test squares 2 n times instead, in memory of a few
  // times q: 2^(2^n) mod q == 2 exactly when 2^M mod q == 1, q being odd.
  enum class method { automatic, powm, squarings };
  static constexpr std::uint32_t squarings_from_exponent = 1u << 20;

  enum class verdict { not_a_factor, factor, interrupted };

  // Fixes the exponent n of the list: M = 2^n-1.
  void setup(std::uint32_t n, method how = method::automatic);

  // True when q = 2*k*M+1 divides 2^M-1, i.e. 2^M mod q == 1 (never for q = 1). When
  // low_word is given it receives the low 64 bits of x = 2^(2^n) mod q (0 for q = 1), the
  // residue of a Montgomery kernel of width 0.
  bool divides(std::uint64_t k, std::uint64_t* low_word = nullptr);

  // As divides, but a non-zero stop request ends the test within a few milliseconds at any
  // n, undecided (interrupted); *low_word is then left alone.
  verdict decide(std::uint64_t k, const std::atomic<int>& stop, std::uint64_t* low_word = nullptr);

  // The squarings of one term, on memory of their own: a term whose wait for a stop is given
  // up goes on to its next squaring on its own thread, and then ends.
  struct squaring_chain;

 private:
  verdict powm_verdict(std::uint64_t k, const std::atomic<int>* stop, std::uint64_t* low_word);
  verdict squarings_verdict(std::uint64_t k, const std::atomic<int>* stop, std::uint64_t* low_word);

  // Created once and reused for every term, so testing a term allocates nothing of its own.
  mpz_t result_;
  mpz_t base_;
  mpz_t mersenne_;
  mpz_t multiplier_;
  mpz_t modulus_;
  mpz_t chunk_exponent_;  // 2^chunk_squarings_
  mpz_t last_exponent_;   // 2^(n mod chunk_squarings_)
  std::uint32_t n_ = 0;
  std::uint32_t chunk_squarings_ = 0;  // between looks at the stop request; n: no look
  bool by_squarings_ = false;
  std::shared_ptr<squaring_chain> chain_;
};

// The low 64 bits of x = 2^(2^n) * R^-(2^n-1) mod q, R = 2^montgomery_bits, fully reduced into
// [0, q) (0 for q = 1): what a Montgomery kernel of that width ends with for the term (k, n),
// for any width (0: no Montgomery factor, x = 2^(2^n) mod q). From y = 2^(2^n) mod q by n
// squarings, x = y / R^(2^n-1) = y * R / y^b = 2^b * y^(1-b).
std::uint64_t montgomery_residue_low_word(std::uint32_t n, std::uint64_t k,
                                          unsigned montgomery_bits);

}  // namespace dmcheck
