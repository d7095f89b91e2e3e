#include "sieve/sieve.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sieve/sieve_kernels.hpp"

namespace dmcheck {
namespace {

constexpr k_bound two_to_64 = k_bound{1} << 64;

// The primes up to limit by the plain sieve of Eratosthenes.
std::vector<std::uint64_t> primes_up_to(std::uint64_t limit) {
  std::vector<bool> composite(limit + 1);
  std::vector<std::uint64_t> primes;
  for (std::uint64_t i = 2; i <= limit; ++i) {
    if (composite[i]) continue;
    primes.push_back(i);
    for (std::uint64_t j = i * i; j <= limit; j += i) composite[j] = true;
  }
  return primes;
}

void set_u64(mpz_t x, std::uint64_t value) {
  mpz_set_ui(x, static_cast<unsigned long>(value >> 32));
  mpz_mul_2exp(x, x, 32);
  mpz_add_ui(x, x, static_cast<unsigned long>(value & 0xffffffffu));
}

// The candidates straight from the definition: k >= 1, k = 0 or 1 (mod 4), and no prime
// p <= limit with p < q divides q = 2*k*(2^n-1)+1. q is built with GMP and trial-divided
// (up to its square root when that is the smaller bound: then q is prime);
// for exponents whose q has billions of bits, q mod p is worked out from 2^n mod p instead
// (then q > 2^64 > p for every k >= 1).
std::vector<std::uint64_t> reference_candidates(std::uint32_t n, std::uint64_t k_begin,
                                                k_bound k_end, std::uint64_t limit) {
  const auto primes = primes_up_to(limit);
  const bool huge = n > 100000;
  mpz_t m, q, k, p_mpz, two;
  mpz_inits(m, q, k, p_mpz, two, nullptr);
  mpz_set_ui(two, 2);
  std::vector<unsigned long> m_mod_p;
  if (huge) {
    for (std::uint64_t p : primes) {
      mpz_set_ui(p_mpz, static_cast<unsigned long>(p));
      mpz_powm_ui(q, two, n, p_mpz);
      m_mod_p.push_back((mpz_get_ui(q) + p - 1) % p);
    }
  } else {
    mpz_ui_pow_ui(m, 2, n);
    mpz_sub_ui(m, m, 1);
  }
  std::vector<std::uint64_t> candidates;
  for (k_bound kk = k_begin; kk < k_end; ++kk) {
    const auto value = static_cast<std::uint64_t>(kk);
    if (value == 0 || value % 4 > 1) continue;
    bool candidate = true;
    if (huge) {
      for (std::size_t i = 0; i < primes.size() && candidate; ++i) {
        const k_bound residue = (2 * k_bound{value} % primes[i] * m_mod_p[i] + 1) % primes[i];
        if (residue == 0) candidate = false;
      }
    } else {
      set_u64(k, value);
      mpz_mul(q, k, m);
      mpz_mul_2exp(q, q, 1);
      mpz_add_ui(q, q, 1);
      for (std::size_t i = 0; i < primes.size() && candidate; ++i) {
        if (mpz_cmp_ui(q, static_cast<unsigned long>(primes[i] * primes[i])) < 0) break;
        if (mpz_divisible_ui_p(q, static_cast<unsigned long>(primes[i])) != 0) candidate = false;
      }
    }
    if (candidate) candidates.push_back(value);
  }
  mpz_clears(m, q, k, p_mpz, two, nullptr);
  return candidates;
}

// Every survivor the sieve emits for [k_begin, k_end), sorted; checks the chunk sizes.
std::vector<std::uint64_t> sieved(const sieve_plan& plan, std::uint64_t k_begin, k_bound k_end,
                                  std::uint32_t segment_bits = segment_sieve::default_segment_bits,
                                  const sieve_detail::kernels* loops = nullptr,
                                  unsigned side_by_side = 1) {
  segment_sieve sieve(plan, segment_bits, loops, side_by_side);
  std::vector<std::uint64_t> survivors;
  const bool completed =
      sieve.sieve(k_begin, k_end, [&](const std::uint64_t* k, std::size_t count) {
        EXPECT_GE(count, 1u);
        EXPECT_LE(count, segment_sieve::chunk_size);
        survivors.insert(survivors.end(), k, k + count);
        return true;
      });
  EXPECT_TRUE(completed);
  std::sort(survivors.begin(), survivors.end());
  return survivors;
}

// The fastest loops (null), the portable ones and, where the CPU runs them, the AVX2 ones
// (searches take them only where AVX-512 is missing).
std::vector<std::pair<std::string, const sieve_detail::kernels*>> loop_sets() {
  std::vector<std::pair<std::string, const sieve_detail::kernels*>> sets{
      {"fastest", nullptr}, {"portable", &sieve_detail::portable_kernels()}};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) sets.emplace_back("avx2", &sieve_detail::avx2_kernels());
#endif
  return sets;
}

struct range_case {
  std::uint32_t n;
  std::uint64_t k_begin;
  k_bound k_end;
  std::uint64_t limit;  // 0: the default for n
  std::uint32_t segment_bits = segment_sieve::default_segment_bits;
  // Sieves run side by side: thousands leave each the least budget for scattered multiples.
  unsigned side_by_side = 1;
};

void PrintTo(const range_case& c, std::ostream* os) {
  *os << "n=" << c.n << " k in [" << c.k_begin << ", ";
  if (c.k_end == two_to_64) {
    *os << "2^64";
  } else {
    *os << static_cast<std::uint64_t>(c.k_end);
  }
  *os << ") P=" << c.limit << " segment=" << c.segment_bits << " side by side=" << c.side_by_side;
}

class SieveRange : public ::testing::TestWithParam<range_case> {};

TEST_P(SieveRange, EqualsTrialDivision) {
  const auto& c = GetParam();
  const std::uint64_t limit = c.limit != 0 ? c.limit : default_sieve_limit(c.n);
  const sieve_plan plan(c.n, limit);
  const auto expected = reference_candidates(c.n, c.k_begin, c.k_end, limit);
  // The loops this CPU runs, and every other set it can run.
  for (const auto& [name, loops] : loop_sets()) {
    const auto actual = sieved(plan, c.k_begin, c.k_end, c.segment_bits, loops, c.side_by_side);
    EXPECT_EQ(actual.size(), expected.size()) << name;
    EXPECT_TRUE(actual == expected) << name;
    // The first difference, if any, instead of thousands of numbers.
    const auto [a, e] =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    if (a != actual.end() || e != expected.end()) {
      ADD_FAILURE() << name << ": first difference: sieve "
                    << (a != actual.end() ? std::to_string(*a) : "end") << ", reference "
                    << (e != expected.end() ? std::to_string(*e) : "end");
    }
  }
}

// Small exponents, where M has small factors (3 | M for even n, 5 | M for 4 | n, 7 | M for
// 3 | n, 11 | M for 10 | n, ...) and q itself is often a prime below the limit.
std::vector<range_case> small_exponent_cases() {
  std::vector<range_case> cases;
  for (std::uint32_t n = 2; n <= 12; ++n) {
    for (std::uint64_t limit : {13u, 100u, 3000u}) cases.push_back({n, 0, 30000, limit});
    cases.push_back({n, 0, 3000, 0});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SmallExponents, SieveRange, ::testing::ValuesIn(small_exponent_cases()));

// Random unaligned ranges for each width, at several limits.
std::vector<range_case> random_cases() {
  std::mt19937_64 random(20261218);
  std::vector<range_case> cases;
  for (std::uint32_t n : {13u, 31u, 61u, 89u, 127u, 521u, 2147483659u, 4294967295u}) {
    for (std::uint64_t limit : {13u, 100u, 4001u, 0u}) {
      const std::uint64_t width = limit == 0 ? 6000 : 20000;
      const std::uint64_t begin = random() >> (random() % 64);
      cases.push_back({n, begin, k_bound{begin} + width, limit});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RandomRanges, SieveRange, ::testing::ValuesIn(random_cases()));

constexpr std::uint64_t u64_max = UINT64_MAX;
constexpr std::uint64_t wheel = wheel_modulus;

INSTANTIATE_TEST_SUITE_P(
    Edges, SieveRange,
    ::testing::Values(
        // The top of the range of k, ending at 2^64 and just below it.
        range_case{61, u64_max - 30000, two_to_64, 4001},
        range_case{127, u64_max - 10000, two_to_64, 0},
        range_case{31, u64_max - 9999, two_to_64 - 3, 100},
        range_case{4294967295u, u64_max - 20000, two_to_64, 4001},
        range_case{61, u64_max, two_to_64, 13},  // k = 2^64-1 alone
        // One k: 20644229 is a survivor at n = 13 (it gives a factor), 20644228 is even
        // in class 0 mod 4 too, 20644230 is 2 mod 4.
        range_case{13, 20644229, 20644230, 0}, range_case{13, 20644228, 20644229, 0},
        range_case{13, 20644230, 20644231, 0}, range_case{61, 4620 * 7, 4620 * 7 + 1, 100},
        // Empty ranges, k = 0 alone, and k_begin = 0.
        range_case{61, 1000, 1000, 100}, range_case{61, 0, 1, 100}, range_case{61, 0, 50000, 4001},
        // q below the limit for k up to P/(2M), across many classes.
        range_case{5, 0, 200000, 400000}, range_case{2, 0, 300000, 1000000},
        range_case{13, 0, 9000, 150000},
        // Long classes (about 1300 bits): primes with many, a few, one or no multiple in a class.
        range_case{61, 987654321012, 987660321012, 4001},
        range_case{4294967295u, 5000000000, 5006000000, 4001},
        // Every class exactly 1301 bits long, 1301 a sieving prime, and 1297 the last prime
        // before it; then a last segment of prime length.
        range_case{61, wheel * 1000000, wheel * 1001301, 4001},
        range_case{61, wheel * 1000000, wheel * 1001297, 4001},
        range_case{89, wheel * 1000000, wheel * 1001301, 4001, 1024},
        // Primes from 2^18 on visit their multiples in the range instead of each class.
        range_case{61, 77777777777, 77777797777, 1 << 19},
        range_case{127, u64_max - 20000, two_to_64, 1 << 19},
        // Many segments per class: primes above, below and across the segment length.
        range_case{127, 123456789, 129456789, 4001, 512},
        // The prime terms of n = 2 and 3 reach the third segment.
        range_case{61, 12345, 1500000, 5000, 64}, range_case{7, 0, 1500000, 5000, 128},
        range_case{89, u64_max - 3000000, two_to_64, 3000, 192},
        range_case{2, 3, 700000, 2000000, 64}, range_case{3, 1, 1000000, 8000000, 64},
        // 64-bit segments and 8000 k: every prime from 64 on would be scattered, but those
        // below 74 are cleared from patterns.
        range_case{61, 1000000, 1008000, 100, 64}, range_case{89, 1000000, 1008000, 4001, 64},
        // Primes longer than every class are placed a group of classes at a time: classes of
        // about 300 bits in five segments, unaligned at both ends; two segments of classes
        // that end at 2^64; classes of 11 bits with primes from 13 up to 2^18, and the
        // scattered ones from there to 2^20; a composite exponent, whose wheel keeps more
        // classes.
        range_case{61, wheel * 1000000 + 777, wheel * 1000300 + 123, 5000, 64},
        range_case{127, u64_max - wheel * 200, two_to_64, 50000, 128},
        range_case{127, 3333333333333, 3333333383333, 1 << 20},
        range_case{4294967295u, wheel * 5000 + 4000, wheel * 5150 + 11, 20000, 64},
        // With 64-bit segments the primes above 200000/57 are scattered, with many multiples.
        range_case{61, 5555555555, 5555755555, 100000, 64},
        // The least budget for scattered multiples: they are collected for two or three
        // pieces of the classes in turn, in classes of one or several segments, unaligned,
        // and with the 2100 classes of a composite exponent. At n = 13, q < 2^36 is trial
        // divided only up to its square root.
        range_case{13, 1000000, 2000000, 300000, 64, 4096},
        range_case{13, wheel * 300 + 777, wheel * 300 + 2000777, 1000000, 192, 4096},
        range_case{12, 1234567, 2234567, 300000, 64, 4096}));

// Every sieve limit up to 79 that ends on a prime, so that the small primes fall into groups of
// every shape (a group of one prime has a period shorter than the 512 bits a vector step
// reads), in classes of 1201 bits, 19 words: at n = 61, and at n = 28, where 29, 43 and 113
// divide M and drop out.
std::vector<range_case> small_limit_cases() {
  std::vector<range_case> cases;
  for (std::uint32_t n : {61u, 28u}) {
    for (std::uint64_t limit :
         {13u, 17u, 19u, 23u, 29u, 31u, 37u, 41u, 43u, 47u, 53u, 59u, 61u, 67u, 71u, 73u, 79u}) {
      cases.push_back({n, wheel * 3000000 + 17, wheel * 3001201 + 17, limit});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(SmallLimits, SieveRange, ::testing::ValuesIn(small_limit_cases()));

struct known_factor {
  std::uint32_t n;
  std::uint64_t k;
};

class KnownFactor : public ::testing::TestWithParam<known_factor> {};

// A prime factor q of MM(n) has no smaller prime factor, so no sieve limit may remove it.
TEST_P(KnownFactor, SurvivesAtDefaultAndMaximumLimit) {
  const auto& f = GetParam();
  for (std::uint64_t limit : {default_sieve_limit(f.n), max_sieve_limit}) {
    const sieve_plan plan(f.n, limit);
    const auto survivors = sieved(plan, f.k > 4619 ? f.k - 4619 : 0, f.k + 4621);
    EXPECT_TRUE(std::binary_search(survivors.begin(), survivors.end(), f.k))
        << "n=" << f.n << " k=" << f.k << " P=" << limit;
  }
}

INSTANTIATE_TEST_SUITE_P(PublishedFactors, KnownFactor,
                         ::testing::Values(known_factor{13, 20644229}, known_factor{17, 884},
                                           known_factor{17, 245273}, known_factor{19, 60},
                                           known_factor{19, 5480769}, known_factor{31, 68745},
                                           known_factor{31, 20269004},
                                           known_factor{31, 56474845800}));

TEST(Sieve, FindsSevenAtExponentTwo) {
  // q = 7 = 2*1*3+1 divides 2^3-1; the wheel drops its class (7 | q), yet it is the prime 7.
  const sieve_plan plan(2, 13);
  const auto survivors = sieved(plan, 0, 2);
  EXPECT_EQ(survivors, std::vector<std::uint64_t>{1});
}

TEST(Sieve, StopsWhenEmitSaysSo) {
  const sieve_plan plan(61, 100);
  segment_sieve sieve(plan);
  std::size_t calls = 0;
  // The whole range of k: only an early stop lets this return.
  const bool completed = sieve.sieve(0, two_to_64, [&](const std::uint64_t*, std::size_t count) {
    EXPECT_EQ(count, segment_sieve::chunk_size);
    return ++calls < 3;
  });
  EXPECT_FALSE(completed);
  EXPECT_EQ(calls, 3u);
  // The same sieve serves the next call normally.
  std::size_t survivors = 0;
  EXPECT_TRUE(sieve.sieve(1, 100000, [&](const std::uint64_t*, std::size_t count) {
    survivors += count;
    return true;
  }));
  EXPECT_EQ(survivors, reference_candidates(61, 1, 100000, 100).size());
}

// A plan asks its stop predicate all along the build and gives up at the first yes: the
// call that says stop is the last, whichever it is, and the constructor throws. A predicate
// that never says stop leaves the plan exact.
TEST(Sieve, PlanStopsAtTheFirstStopRequest) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 22;
  std::size_t polls = 0;
  const sieve_plan whole(127, limit, [&] {
    ++polls;
    return false;
  });
  EXPECT_EQ(whole.prime_count(), sieve_plan(127, limit).prime_count());
  // 2^22 takes some 30 ms to plan: so many polls leave no long stretch without one.
  ASSERT_GE(polls, 64u);
  for (const std::size_t stop_at : {std::size_t{1}, std::size_t{2}, polls / 2, polls}) {
    std::size_t calls = 0;
    EXPECT_THROW(sieve_plan(127, limit, [&] { return ++calls == stop_at; }), sieve_plan::stopped)
        << stop_at;
    EXPECT_EQ(calls, stop_at);
  }
  const sieve_plan asked(61, 1000, [] { return false; });
  EXPECT_EQ(sieved(asked, 1, 1000000), reference_candidates(61, 1, 1000000, 1000));
}

TEST(Sieve, WheelKeeps960ClassesForPrimeExponents) {
  for (std::uint32_t n : {13u, 61u, 127u, 4294967291u}) {
    EXPECT_EQ(sieve_plan(n, 13).class_count(), 960u) << n;
  }
}

TEST(Sieve, RejectsBadArguments) {
  EXPECT_THROW(sieve_plan(1, 100), std::invalid_argument);
  EXPECT_THROW(sieve_plan(61, min_sieve_limit - 1), std::invalid_argument);
  EXPECT_THROW(sieve_plan(61, max_sieve_limit + 1), std::invalid_argument);
  const sieve_plan plan(61, 100);
  EXPECT_THROW(segment_sieve(plan, 100), std::invalid_argument);
}

}  // namespace
}  // namespace dmcheck
