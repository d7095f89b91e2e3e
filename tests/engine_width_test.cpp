// The Montgomery widths that records carry, as record_montgomery_bits gives them on any
// computer, against the kernels that run here and against what a search actually uses; and
// the reference engine's witnesses below n = 7 against x = 2^b * y^(1-b) mod q, y = 2^(2^n)
// mod q, computed here with GMP.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engines/engine.hpp"
#include "engines/kernel.hpp"

namespace dmcheck {
namespace {

struct kernel_of_engine {
  engine_name engine;
  const montgomery_kernel* kernel;
};

// Every kernel this CPU runs, with the engine whose records it writes.
std::vector<kernel_of_engine> runnable_kernels() {
  std::vector<kernel_of_engine> out{{engine_name::scalar, &scalar_portable_kernel()}};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx")) {
    out.push_back({engine_name::scalar, &scalar_mulx_kernel()});
  }
  if (engine_runs_here(engine_name::ifma)) out.push_back({engine_name::ifma, &ifma_kernel()});
  if (engine_runs_here(engine_name::avx2)) out.push_back({engine_name::avx2, &avx2_kernel()});
#endif
  return out;
}

TEST(RecordWidth, IsEachRunnableKernelsWidthAtEveryExponentItServes) {
  for (const kernel_of_engine& k : runnable_kernels()) {
    SCOPED_TRACE(k.kernel->name);
    for (std::uint32_t n = 1; n <= k.kernel->max_exponent; ++n) {
      ASSERT_EQ(record_montgomery_bits(k.engine, n), k.kernel->montgomery_bits(n)) << "n=" << n;
    }
    // Past it the reference engine tests the terms, and the records name it.
    EXPECT_EQ(record_montgomery_bits(k.engine, k.kernel->max_exponent + 1), std::nullopt);
    EXPECT_EQ(record_montgomery_bits(k.engine, 0xffffffffu), std::nullopt);
  }
}

// The widths from the kernels' definitions, so that a computer without IFMA is held to them
// too: scalar 64*ceil((n+65)/64) to n = 639, IFMA 52*max(3, ceil((n+67)/52)) to n = 1285, AVX2
// L digits of 50 bits (L = 2), 49 (3 to 5), 48 (6 to 10) or 47 (11 to 16) with R >= 2^(n+67)
// to n = 639, the reference 0 from n = 7 on and the scalar width below.
TEST(RecordWidth, FollowsTheKernelsLimbCounts) {
  struct width_case {
    engine_name engine;
    std::uint32_t n;
    std::optional<unsigned> bits;
  };
  const width_case cases[] = {
      {engine_name::scalar, 2, 128},     {engine_name::scalar, 63, 128},
      {engine_name::scalar, 64, 192},    {engine_name::scalar, 639, 704},
      {engine_name::scalar, 640, {}},    {engine_name::ifma, 2, 156},
      {engine_name::ifma, 89, 156},      {engine_name::ifma, 90, 208},
      {engine_name::ifma, 521, 624},     {engine_name::ifma, 1285, 1352},
      {engine_name::ifma, 1286, {}},     {engine_name::reference, 2, 128},
      {engine_name::reference, 6, 128},  {engine_name::reference, 7, 0},
      {engine_name::reference, 1286, 0}, {engine_name::reference, 0xffffffffu, 0},
      {engine_name::automatic, 61, {}},  {engine_name::avx2, 1, 100},
      {engine_name::avx2, 33, 100},      {engine_name::avx2, 34, 147},
      {engine_name::avx2, 80, 147},      {engine_name::avx2, 81, 196},
      {engine_name::avx2, 127, 196},     {engine_name::avx2, 129, 196},
      {engine_name::avx2, 130, 245},     {engine_name::avx2, 178, 245},
      {engine_name::avx2, 179, 288},     {engine_name::avx2, 413, 480},
      {engine_name::avx2, 414, 517},     {engine_name::avx2, 638, 705},
      {engine_name::avx2, 639, 752},     {engine_name::avx2, 640, {}},
  };
  for (const width_case& c : cases) {
    EXPECT_EQ(record_montgomery_bits(c.engine, c.n), c.bits) << to_string(c.engine) << " n=" << c.n;
  }
}

// What a search asks for, what serves it, the width the tester's low words have and the one
// its record names all agree: auto, each engine, and a fast engine beyond its largest n.
TEST(RecordWidth, IsTheWidthTheSearchUses) {
  for (engine_name requested : engines_runnable_here()) {
    for (engine_name asked : {requested, engine_name::automatic}) {
      for (std::uint32_t n :
           {2u, 5u, 6u, 7u, 13u, 33u, 34u, 61u, 89u, 90u, 127u, 639u, 640u, 1285u, 1286u}) {
        SCOPED_TRACE(std::string(to_string(asked)) + " n=" + std::to_string(n));
        const engine_name serving = engine_serving(asked, n);
        const montgomery_kernel* kernel = select_kernel(asked, n);
        EXPECT_EQ(serving == engine_name::reference, kernel == nullptr);
        if (asked != engine_name::automatic) {
          EXPECT_TRUE(serving == asked || serving == engine_name::reference);
        }
        const batch_tester tester(asked, n);
        EXPECT_EQ(tester.engine(), serving);
        EXPECT_EQ(tester.montgomery_bits(), montgomery_bits_of(asked, n));
        EXPECT_EQ(record_montgomery_bits(serving, n), tester.montgomery_bits());
        if (kernel != nullptr) {
          EXPECT_EQ(tester.montgomery_bits(), kernel->montgomery_bits(n));
        }
      }
    }
  }
}

// q = 2*k*(2^n-1)+1, k below 2^64 from two halves (GMP's word may be 32 bits).
void set_q(mpz_t q, std::uint32_t n, std::uint64_t k) {
  mpz_set_ui(q, static_cast<unsigned long>(k >> 32));
  mpz_mul_2exp(q, q, 32);
  mpz_add_ui(q, q, static_cast<unsigned long>(k & 0xffffffffu));
  mpz_mul_ui(q, q, 2);
  mpz_mul_ui(q, q, (1ul << n) - 1);
  mpz_add_ui(q, q, 1);
}

std::uint64_t low_64(const mpz_t x) {
  mpz_t low;
  mpz_init(low);
  mpz_fdiv_r_2exp(low, x, 64);
  std::uint64_t out = 0;
  for (int i = 63; i >= 0; --i) out = out << 1 | static_cast<std::uint64_t>(mpz_tstbit(low, i));
  mpz_clear(low);
  return out;
}

// Below n = 7 the reference engine's low words are of x at the scalar width b = 128, as
// 2^b * (2^(2^n))^(1-b) mod q: one inverse and one power, not the squarings of the engine.
// At width 0 they would be 2^(2^n) itself for every q above it (k from 2^57 on at n = 6).
TEST(RecordWidth, ReferenceWitnessesBelowSevenAreOfTheScalarWidth) {
  std::mt19937_64 rng(7);
  mpz_t q, y, x, two_b;
  mpz_inits(q, y, x, two_b, nullptr);
  for (std::uint32_t n = 2; n <= 6; ++n) {
    batch_tester tester(engine_name::reference, n);
    ASSERT_EQ(tester.montgomery_bits(), 128u);
    std::vector<std::uint64_t> ks{1, 5, 68745, std::uint64_t{1} << 57, ~std::uint64_t{0}};
    for (int i = 0; i < 20; ++i) ks.push_back(rng() | 1);
    std::vector<std::uint8_t> divides(ks.size());
    std::vector<std::uint64_t> low(ks.size());
    ASSERT_TRUE(tester.test(ks.data(), ks.size(), divides.data(), nullptr, low.data()));
    std::vector<std::uint64_t> distinct;
    for (std::size_t i = 0; i < ks.size(); ++i) {
      set_q(q, n, ks[i]);
      mpz_set_ui(y, 2);
      mpz_powm_ui(y, y, 1ul << n, q);  // y = 2^(2^n) mod q
      mpz_invert(x, y, q);
      mpz_powm_ui(x, x, 127, q);  // y^(1-b) with b = 128
      mpz_set_ui(two_b, 0);
      mpz_setbit(two_b, 128);
      mpz_mul(x, x, two_b);
      mpz_mod(x, x, q);
      EXPECT_EQ(low[i], low_64(x)) << "n=" << n << " k=" << ks[i];
      if (std::find(distinct.begin(), distinct.end(), low[i]) == distinct.end()) {
        distinct.push_back(low[i]);
      }
    }
    // x depends on q: the k near 2^64 do not share one value.
    EXPECT_GT(distinct.size(), ks.size() - 2) << "n=" << n;
  }
  mpz_clears(q, y, x, two_b, nullptr);
}

}  // namespace
}  // namespace dmcheck
