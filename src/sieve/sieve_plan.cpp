// The sieve's plan: the wheel's classes, the sieving primes with their constants and the
// leading primes' patterns, built once per search for (n, P).
#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <string>

#include "sieve/sieve.hpp"
#include "sieve/sieve_kernels.hpp"

namespace dmcheck {

// 2^26: its plan (3.9 million primes, 16 bytes each) takes 62.5 MiB and 0.6 s to build, the
// most that keeps a search within 64 MiB besides its per-thread buffers (2^28: 234 MiB).
const std::uint64_t max_sieve_limit = std::uint64_t{1} << 26;

// The measurements behind the default limits are in tuning.hpp.
std::uint64_t default_sieve_limit(std::uint32_t n) {
  return std::uint64_t{1} << (n <= 64    ? tuning::sieve_limit_bits_to_64
                              : n <= 128 ? tuning::sieve_limit_bits_to_128
                                         : tuning::sieve_limit_bits_beyond);
}

namespace {

using tuning::max_pattern_period;
using tuning::pattern_limit;

// 2^n mod p for an odd prime p < 2^32.
std::uint64_t pow2_mod(std::uint32_t n, std::uint64_t p) {
  const std::uint64_t e = n % (p - 1);  // 2^(p-1) = 1 (mod p)
  std::uint64_t x = 1;
  for (int bit = 63 - std::countl_zero(e | 1); bit >= 0; --bit) {
    x = x * x % p;
    if ((e >> bit) & 1) {
      x <<= 1;
      if (x >= p) x -= p;
    }
  }
  return e == 0 ? 1 : x;
}

// a^-1 mod p for 0 < a < p, p prime.
std::uint64_t inverse_mod(std::uint64_t a, std::uint64_t p) {
  std::int64_t r0 = static_cast<std::int64_t>(p), r1 = static_cast<std::int64_t>(a);
  std::int64_t s0 = 0, s1 = 1;
  while (r1 != 0) {
    const std::int64_t q = r0 / r1;
    const std::int64_t r2 = r0 - q * r1;
    r0 = r1;
    r1 = r2;
    const std::int64_t s2 = s0 - q * s1;
    s0 = s1;
    s1 = s2;
  }
  return static_cast<std::uint64_t>(s0 < 0 ? s0 + static_cast<std::int64_t>(p) : s0);
}

// Stops the plan when stop_requested says so.
void poll(const std::function<bool()>& stop_requested) {
  if (stop_requested && stop_requested()) throw sieve_plan::stopped();
}

// The odd primes up to limit, ascending, by a segmented sieve of Eratosthenes. Polls
// stop_requested once a segment (0.7 ms).
std::vector<std::uint32_t> odd_primes_up_to(std::uint64_t limit,
                                            const std::function<bool()>& stop_requested) {
  std::vector<std::uint32_t> primes;
  if (limit < 3) return primes;
  std::uint64_t root = 1;
  while ((root + 1) * (root + 1) <= limit) ++root;
  std::vector<std::uint8_t> small(root + 1, 1);
  std::vector<std::uint32_t> base;
  for (std::uint64_t i = 3; i <= root; i += 2) {
    if (!small[i]) continue;
    base.push_back(static_cast<std::uint32_t>(i));
    for (std::uint64_t j = i * i; j <= root; j += 2 * i) small[j] = 0;
  }
  // Segments of odd numbers: entry j stands for low + 2j.
  constexpr std::uint64_t span = std::uint64_t{1} << 18;
  std::vector<std::uint8_t> composite(span);
  for (std::uint64_t low = 3; low <= limit; low += 2 * span) {
    poll(stop_requested);
    const std::uint64_t count = std::min(span, (limit - low) / 2 + 1);
    std::fill(composite.begin(), composite.begin() + count, 0);
    for (std::uint32_t p : base) {
      const std::uint64_t square = std::uint64_t{p} * p;
      if (square > low + 2 * (count - 1)) break;
      std::uint64_t first = square >= low ? square : (low + p - 1) / p * p;
      if (first % 2 == 0) first += p;
      for (std::uint64_t j = (first - low) / 2; j < count; j += p) composite[j] = 1;
    }
    for (std::uint64_t j = 0; j < count; ++j) {
      if (!composite[j]) primes.push_back(static_cast<std::uint32_t>(low + 2 * j));
    }
  }
  return primes;
}

}  // namespace

sieve_plan::sieve_plan(std::uint32_t n, std::uint64_t sieve_limit,
                       const std::function<bool()>& stop_requested)
    : n_(n), limit_(sieve_limit) {
  if (n < 2) throw std::invalid_argument("sieve: the exponent must be at least 2");
  if (sieve_limit < min_sieve_limit || sieve_limit > max_sieve_limit) {
    throw std::invalid_argument("sieve: limit " + std::to_string(sieve_limit) + " out of range");
  }
  // M itself where it is small enough to matter for q = p (2M+1 <= P needs n < 32).
  const std::uint64_t small_m = n < 32 ? (std::uint64_t{1} << n) - 1 : 0;

  // The wheel. q mod p = 2*k*(M mod p) + 1.
  constexpr std::array<std::uint32_t, 4> wheel_primes{3, 5, 7, 11};
  std::array<std::uint32_t, 4> m_mod{};
  for (std::size_t i = 0; i < wheel_primes.size(); ++i) {
    m_mod[i] = static_cast<std::uint32_t>((pow2_mod(n, wheel_primes[i]) + wheel_primes[i] - 1) %
                                          wheel_primes[i]);
  }
  std::vector<std::int32_t>& class_of = class_of_;
  class_of.assign(wheel_modulus, -1);
  for (std::uint32_t c = 0; c < wheel_modulus; ++c) {
    if (c % 4 > 1) continue;
    bool keep = true;
    for (std::size_t i = 0; i < wheel_primes.size(); ++i) {
      if (m_mod[i] != 0 && (2 * c * m_mod[i] + 1) % wheel_primes[i] == 0) keep = false;
    }
    if (keep) {
      class_of[c] = static_cast<std::int32_t>(classes_.size());
      classes_.push_back(static_cast<std::uint16_t>(c));
    }
  }
  for (std::size_t i = 0; i < wheel_primes.size(); ++i) {
    const std::uint64_t p = wheel_primes[i];
    if (small_m == 0 || m_mod[i] == 0 || (p - 1) % (2 * small_m) != 0) continue;
    const std::uint64_t k = (p - 1) / (2 * small_m);
    if (k % 4 <= 1) wheel_prime_terms_.push_back(k);
  }

  add_sieving_primes(small_m, stop_requested);
  build_patterns();
}

// The primes 13 <= p <= P that do not divide M, with their constants, and the terms that are
// sieving primes themselves.
void sieve_plan::add_sieving_primes(std::uint64_t small_m,
                                    const std::function<bool()>& stop_requested) {
  // The sieving primes. With w = (9240*M)^-1: 4620^-1 = 2*M*w and -(2M)^-1 = 4620*(-w).
  const std::vector<std::uint32_t> primes = odd_primes_up_to(limit_, stop_requested);
  for (auto* per_prime : {&prime_, &inverse_, &inverse_shoup_, &k_root_}) {
    per_prime->reserve(primes.size());
  }
  std::vector<std::vector<std::uint64_t>> prime_terms(classes_.size());
  // 4096 primes take about 0.45 ms.
  constexpr std::size_t poll_every = 4096;
  for (std::size_t i = 0; i < primes.size(); ++i) {
    if (i % poll_every == 0) poll(stop_requested);
    const std::uint32_t p = primes[i];
    if (p < min_sieve_limit) continue;
    const std::uint64_t m = (pow2_mod(n_, p) + p - 1) % p;
    if (m == 0) continue;  // q = 1 (mod p)
    const std::uint64_t w = inverse_mod(9240 * m % p, p);
    const std::uint64_t u = 2 * m % p * w % p;
    prime_.push_back(p);
    inverse_.push_back(static_cast<std::uint32_t>(u));
    inverse_shoup_.push_back(static_cast<std::uint32_t>((u << 32) / p));
    k_root_.push_back(static_cast<std::uint32_t>(wheel_modulus * (p - w) % p));
    if (small_m != 0 && (p - 1) % (2 * small_m) == 0) {
      const std::uint64_t k = (p - 1) / (2 * small_m);
      if (class_of_[k % wheel_modulus] >= 0) prime_terms[class_of_[k % wheel_modulus]].push_back(k);
    }
  }
  prime_term_begin_.push_back(0);
  for (const auto& terms : prime_terms) {
    prime_term_k_.insert(prime_term_k_.end(), terms.begin(), terms.end());
    prime_term_begin_.push_back(static_cast<std::uint32_t>(prime_term_k_.size()));
  }
}

// The patterns of the leading primes.
void sieve_plan::build_patterns() {
  while (pattern_primes_ < prime_.size() && prime_[pattern_primes_] < pattern_limit) {
    ++pattern_primes_;
  }
  for (std::size_t first = 0; first < pattern_primes_;) {
    pattern_group group{first, first, 1, pattern_words_.size()};
    while (group.end_prime < pattern_primes_ &&
           std::uint64_t{group.period} * prime_[group.end_prime] <= max_pattern_period) {
      group.period *= prime_[group.end_prime++];
    }
    const std::uint32_t product = group.period;
    // The loops step through the pattern a vector of words at a time and wrap by one
    // subtraction, so the period they use is a multiple of the product at least that long (a
    // group of one small prime, as when the sieve limit is 13, 29 or 53, is shorter).
    const auto step = static_cast<std::uint32_t>(64 * sieve_detail::pattern_read_words);
    group.period = product * ((step + product - 1) / product);
    // The pattern is read 64 bits at a time from any start below the period, up to
    // pattern_read_words words on, and one word more for the shift.
    const std::size_t words = group.period / 64 + sieve_detail::pattern_read_words + 2;
    pattern_words_.resize(group.first_word + words);
    for (std::size_t i = group.first_prime; i < group.end_prime; ++i) {
      const std::uint32_t p = prime_[i];
      for (std::size_t bit = 0; bit < 64 * words; bit += p) {
        pattern_words_[group.first_word + bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
      const std::uint64_t cofactor = product / p;
      pattern_basis_.push_back(
          static_cast<std::uint32_t>(cofactor * inverse_mod(cofactor % p, p) % product));
    }
    pattern_groups_.push_back(group);
    first = group.end_prime;
  }
}

}  // namespace dmcheck
