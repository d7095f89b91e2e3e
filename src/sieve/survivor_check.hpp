// What a check of a search's result needs of the sieve without running it: whether given
// multipliers k are survivors, straight from the sieve's definition (sieve.hpp: k >= 1, k = 0
// or 1 mod 4, and no prime p <= P smaller than q = 2*k*(2^n-1)+1 divides q), and how many
// survivors a range is expected to hold.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/k_bound.hpp"
#include "sieve/sieve.hpp"

namespace dmcheck {

// The survivors among given k for a sieve limit P, by one gcd per k with
// the product of all primes up to P: gcd(q, P#) = 1 exactly when no prime p <= P divides q
// (a prime dividing M never divides q = 1 mod M, so the sieve's leaving them out changes
// nothing). P# is kept in pieces of about the size of a group of q, and reduced modulo the
// product of many q at once, piece by piece, so that no product ever grows past a piece: made
// once for every exponent at one limit (measured in survivor_check.cpp).
class survivor_check {
 public:
  // Requires P >= 2.
  explicit survivor_check(std::uint64_t sieve_limit);
  ~survivor_check();
  survivor_check(const survivor_check&) = delete;
  survivor_check& operator=(const survivor_check&) = delete;

  std::uint64_t sieve_limit() const { return limit_; }

  // Per k, in the order given: whether it is a survivor of the sieve of exponent n >= 2.
  std::vector<bool> survivors(std::uint32_t n, const std::vector<std::uint64_t>& ks);

 private:
  bool survives_alone(std::uint64_t k, const mpz_t residue);
  void set_term(mpz_t q, std::uint64_t k) const;

  std::uint32_t n_ = 0;  // of m_
  std::uint64_t limit_;
  struct number;                                         // an mpz_t of its own
  std::vector<std::unique_ptr<number>> prime_products_;  // P# in pieces
  mpz_t m_;                                              // 2^n - 1
};

// The expected number of survivors in [k_begin, k_end): the wheel's share of k times the
// product of (1 - 1/p) over the plan's sieving primes, corrected for the size of q: a q below
// P^u is a survivor about omega(u)*e^gamma times as often as that product says, omega being
// Buchstab's function (1/u for u <= 2, where the survivors are primes; e^-gamma in the limit).
// Integrated over the range in pieces of nearly constant u. Its measured accuracy is with
// the tolerance of dmcheck verify (modes/verify.cpp).
double expected_survivors(const sieve_plan& plan, std::uint64_t k_begin, k_bound k_end);

// Buchstab's omega(u) for u > 0 (1/u below 2, as the survivors there are the primes).
double buchstab_omega(double u);

// The survivors of [k_begin, k_end) counted by running the sieve.
std::uint64_t count_survivors(const sieve_plan& plan, std::uint64_t k_begin, k_bound k_end);

}  // namespace dmcheck
