#include "engines/divisor_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "divides_oracle.hpp"

namespace dmcheck {
namespace {

using testing::divides_by_definition;

struct divisibility_case {
  std::uint32_t n;
  std::uint64_t k;
  bool divides;
};

void PrintTo(const divisibility_case& c, std::ostream* os) {
  *os << "n=" << c.n << " k=" << c.k << (c.divides ? " divides" : " does not divide");
}

class ReferenceEngine : public ::testing::TestWithParam<divisibility_case> {};

TEST_P(ReferenceEngine, DecidesDivisibility) {
  const auto& c = GetParam();
  // Both ways of computing 2^M mod q; the squarings serve huge exponents, where mpz_powm's
  // tables would not fit in memory, and must decide exactly as mpz_powm does.
  for (auto how : {divisor_test::method::powm, divisor_test::method::squarings}) {
    divisor_test test;
    test.setup(c.n, how);
    EXPECT_EQ(test.divides(c.k), c.divides)
        << (how == divisor_test::method::powm ? "powm" : "squarings");
  }
}

INSTANTIATE_TEST_SUITE_P(
    KnownFactorsAndNeighbours, ReferenceEngine,
    ::testing::Values(
        // Published factors of double Mersenne numbers, and neighbours that do not divide.
        divisibility_case{13, 20644229, true}, divisibility_case{13, 20644228, false},
        divisibility_case{13, 20644230, false}, divisibility_case{17, 884, true},
        divisibility_case{17, 885, false}, divisibility_case{17, 245273, true},
        divisibility_case{17, 245272, false}, divisibility_case{19, 60, true},
        divisibility_case{19, 61, false}, divisibility_case{19, 5480769, true},
        divisibility_case{19, 5480768, false}, divisibility_case{31, 68745, true},
        divisibility_case{31, 68744, false}, divisibility_case{31, 20269004, true},
        divisibility_case{31, 20269005, false}, divisibility_case{31, 56474845800, true},
        divisibility_case{31, 56474845801, false}, divisibility_case{31, 41448832329225, true},
        divisibility_case{31, 41448832329224, false},
        // Small cases worked by hand: 7 | 2^3-1, 13 does not; 127 = 2^7-1.
        divisibility_case{2, 1, true}, divisibility_case{2, 2, false},
        divisibility_case{3, 9, true},
        // q = 1 never counts; n = 0 makes q = 1 for every k; n = 1 makes the number 1.
        divisibility_case{5, 0, false}, divisibility_case{0, 0, false},
        divisibility_case{0, 7, false}, divisibility_case{1, 0, false},
        divisibility_case{1, 1, false}, divisibility_case{1, UINT64_MAX, false},
        // A multiplier cut to its low 32 bits would turn 2^32+1 into k = 1 and a false find.
        divisibility_case{2, (std::uint64_t{1} << 32) + 1, false},
        divisibility_case{2, UINT64_MAX, false}, divisibility_case{61, UINT64_MAX, false}));

struct watched_case {
  std::uint32_t n;
  std::uint64_t k;
};

void PrintTo(const watched_case& c, std::ostream* os) {
  *os << "n=" << c.n << " k=" << c.k;
}

class ReferenceEngineWatchingStops : public ::testing::TestWithParam<watched_case> {};

// With a stop request to watch (never set here), every way of computing decides exactly as the
// definition does: one mpz_powm at small n, calls of a few squarings each past n = 2352, the
// squaring chain on a thread of its own. k = 1 makes q = 2^(n+1) - 1, in which 2 has order
// n + 1: where n + 1 is prime it divides M = 2^n - 1 (Fermat), so q divides 2^M - 1.
TEST_P(ReferenceEngineWatchingStops, DecidesAsTheDefinition) {
  const auto& c = GetParam();
  const bool expected = divides_by_definition(c.n, c.k);
  const std::atomic<int> no_stop{0};
  for (auto how : {divisor_test::method::automatic, divisor_test::method::squarings}) {
    SCOPED_TRACE(how == divisor_test::method::automatic ? "automatic" : "squarings");
    divisor_test test;
    test.setup(c.n, how);
    // Twice: the engine's memory is reused from term to term.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(test.decide(c.k, no_stop),
                expected ? divisor_test::verdict::factor : divisor_test::verdict::not_a_factor);
      EXPECT_EQ(test.divides(c.k), expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothSidesOfEachSwitch, ReferenceEngineWatchingStops,
    ::testing::Values(watched_case{2, 1}, watched_case{6, 1}, watched_case{13, 20644229},
                      watched_case{13, 20644228}, watched_case{31, 41448832329225},
                      watched_case{61, UINT64_MAX}, watched_case{126, 1}, watched_case{127, 5},
                      watched_case{520, 1}, watched_case{521, 9}, watched_case{1278, 1},
                      watched_case{2350, 1}, watched_case{2352, 4}, watched_case{2353, 1},
                      watched_case{2356, 1}, watched_case{2202, 1}, watched_case{2202, 4},
                      watched_case{4252, 1}, watched_case{4253, UINT64_MAX},
                      watched_case{9688, 1}));

class ReferenceEngineLowWord : public ::testing::TestWithParam<watched_case> {};

// The low word of 2^(2^n) mod q, the residue at width 0, by every way of computing (one
// mpz_powm, which yields 2^M; calls of a few squarings, past n = 2352 with a stop to watch;
// the squaring chain, on its own thread when watching), whether asked through divides or
// decide, on the same verdict as without it.
TEST_P(ReferenceEngineLowWord, IsTheResidueOfWidthZero) {
  const auto& c = GetParam();
  const std::uint64_t want = montgomery_residue_low_word(c.n, c.k, 0);
  const std::atomic<int> no_stop{0};
  for (auto how : {divisor_test::method::powm, divisor_test::method::squarings}) {
    SCOPED_TRACE(how == divisor_test::method::powm ? "powm" : "squarings");
    divisor_test test;
    test.setup(c.n, how);
    const bool divides = test.divides(c.k);
    std::uint64_t low = ~want;
    EXPECT_EQ(test.divides(c.k, &low), divides);
    EXPECT_EQ(low, want) << "divides";
    low = ~want;
    EXPECT_EQ(test.decide(c.k, no_stop, &low),
              divides ? divisor_test::verdict::factor : divisor_test::verdict::not_a_factor);
    EXPECT_EQ(low, want) << "decide";
  }
}

// Factors (low word 2), k = 2 and 3 (mod 4), q = 1 (k = 0, and every k at n = 0), n = 1.
INSTANTIATE_TEST_SUITE_P(SmallAndSteppedExponents, ReferenceEngineLowWord,
                         ::testing::Values(watched_case{2, 1}, watched_case{3, 9},
                                           watched_case{13, 20644229}, watched_case{13, 20644230},
                                           watched_case{13, 20644231}, watched_case{31, 68745},
                                           watched_case{61, UINT64_MAX}, watched_case{127, 0},
                                           watched_case{127, 6}, watched_case{0, 7},
                                           watched_case{1, 5}, watched_case{2353, 1},
                                           watched_case{2400, 123456789}));

// A term that would take hours (n = 2^20 - 1: calls of one squaring mod q; 2^20 and 2^26 + 1:
// the chain on its own thread, a squaring of seconds at 2^26) ends undecided once a stop is
// requested, whether before the test or while it runs; the engine then decides the next term.
TEST(ReferenceEngineStops, EndsAnUnfinishedTermAsInterrupted) {
  for (std::uint32_t n : {(1u << 20) - 1, 1u << 20, (1u << 26) + 1}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    divisor_test test;
    test.setup(n);
    const std::atomic<int> stopped{15};
    EXPECT_EQ(test.decide(1, stopped), divisor_test::verdict::interrupted);
    std::atomic<int> stop{0};
    std::thread requester([&] { stop = 15; });
    // An undecided term leaves the low word alone.
    std::uint64_t low = 12345;
    EXPECT_EQ(test.decide(5, stop, &low), divisor_test::verdict::interrupted);
    EXPECT_EQ(low, 12345u);
    requester.join();
    // k = 0: q = 1, decided without a squaring.
    EXPECT_EQ(test.decide(0, std::atomic<int>{0}), divisor_test::verdict::not_a_factor);
  }
}

// x * 2^(b*(2^n-1)) = 2^(2^n) (mod q) and 0 <= x < q define the residue; with q below 2^64 both
// sides are plain 128-bit arithmetic, independent of GMP.
__extension__ using u128 = unsigned __int128;

std::uint64_t power_mod(std::uint64_t base, u128 exponent, std::uint64_t q) {
  u128 result = 1 % q, b = base % q;
  for (; exponent != 0; exponent >>= 1) {
    if ((exponent & 1) != 0) result = result * b % q;
    b = b * b % q;
  }
  return static_cast<std::uint64_t>(result);
}

TEST(MontgomeryResidue, MeetsItsDefinitionForAnyWidth) {
  for (std::uint32_t n : {2u, 3u, 5u, 13u, 17u, 31u, 40u}) {
    for (std::uint64_t k : {1ull, 2ull, 5ull, 1234ull, 20644229ull, 68745ull, 4294967291ull}) {
      const u128 q128 = 2 * u128{k} * ((u128{1} << n) - 1) + 1;
      if (q128 >> 63 != 0) continue;
      const auto q = static_cast<std::uint64_t>(q128);
      for (unsigned b : {0u, 1u, 52u, 64u, 128u, 156u, 208u, 1000u}) {
        const std::uint64_t x = montgomery_residue_low_word(n, k, b);
        const u128 mersenne = (u128{1} << n) - 1;
        EXPECT_LT(x, q) << "n=" << n << " k=" << k << " b=" << b;
        EXPECT_EQ(u128{x} * power_mod(2, u128{b} * mersenne, q) % q, power_mod(2, u128{1} << n, q))
            << "n=" << n << " k=" << k << " b=" << b;
      }
    }
  }
  // q = 1 has only the residue 0; a factor's residue is 2 whatever the width.
  EXPECT_EQ(montgomery_residue_low_word(13, 0, 64), 0u);
  for (unsigned b : {0u, 64u, 156u, 192u}) {
    EXPECT_EQ(montgomery_residue_low_word(13, 20644229, b), 2u);
  }
}

// The residue as the definition reads, with GMP: 2^(2^n) and R^(2^n) by n squarings each, then
// x = 2^(2^n) * R / R^(2^n) mod q.
std::uint64_t two_chain_residue(std::uint32_t n, std::uint64_t k, unsigned b) {
  mpz_t q, two, r, r_power, low;
  mpz_inits(q, two, r, r_power, low, nullptr);
  mpz_set_str(q, std::to_string(k).c_str(), 10);
  mpz_mul_2exp(q, q, 1);
  mpz_set_ui(r, 1);
  mpz_mul_2exp(r, r, n);
  mpz_sub_ui(r, r, 1);
  mpz_mul(q, q, r);  // 2k(2^n-1)
  mpz_add_ui(q, q, 1);
  std::uint64_t result = 0;
  if (mpz_cmp_ui(q, 1) != 0) {
    mpz_set_ui(two, 2);
    mpz_set_ui(r, 1);
    mpz_mul_2exp(r, r, b);
    mpz_mod(r, r, q);
    mpz_set(r_power, r);
    for (std::uint32_t i = 0; i < n; ++i) {
      mpz_mul(two, two, two);
      mpz_mod(two, two, q);
      mpz_mul(r_power, r_power, r_power);
      mpz_mod(r_power, r_power, q);
    }
    mpz_invert(r_power, r_power, q);
    mpz_mul(two, two, r);
    mpz_mul(two, two, r_power);
    mpz_mod(two, two, q);
    mpz_fdiv_r_2exp(low, two, 64);
    char text[32];
    result = std::stoull(mpz_get_str(text, 10, low));
  }
  mpz_clears(q, two, r, r_power, low, nullptr);
  return result;
}

TEST(MontgomeryResidue, MatchesTheTwoChainFormula) {
  std::vector<std::uint32_t> exponents{61, 127, 521};
  for (std::uint32_t n = 2; n <= 16; ++n) exponents.push_back(n);
  for (std::uint32_t n : exponents) {
    const unsigned words52 = (n + 65 + 51) / 52, words64 = (n + 65 + 63) / 64;
    for (std::uint64_t k : {std::uint64_t{1}, ~std::uint64_t{0}}) {
      for (unsigned b : {0u, 1u, 2u, 52 * words52, 64 * words64}) {
        EXPECT_EQ(montgomery_residue_low_word(n, k, b), two_chain_residue(n, k, b))
            << "n=" << n << " k=" << k << " b=" << b;
      }
    }
  }
}

}  // namespace
}  // namespace dmcheck
