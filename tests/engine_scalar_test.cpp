// Differential tests of the scalar kernel against the GMP oracle: full residue words for random
// and edge terms at every limb count, known factors, and batches that mix terms in every slot.
// Every variant this CPU runs is checked (portable, and mulx/adx on x86-64 with BMI2 and ADX),
// each against the oracle on the same terms.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engines/divisor_test.hpp"
#include "engines/engine.hpp"
#include "engines/kernel.hpp"
#include "engines/montgomery.hpp"
#include "residue_oracle.hpp"

namespace dmcheck {
namespace {

using words = std::vector<std::uint64_t>;

// The variants of the scalar kernel this CPU can run; all share montgomery_bits.
std::vector<const montgomery_kernel*> variants() {
  std::vector<const montgomery_kernel*> out{&scalar_portable_kernel()};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx")) {
    out.push_back(&scalar_mulx_kernel());
  }
#endif
  return out;
}

const montgomery_kernel& kernel() {
  return scalar_portable_kernel();
}

std::string variant_name(const montgomery_kernel* variant) {
  return variant == &scalar_portable_kernel() ? "portable" : "mulx";
}

using testing::width;

std::vector<width> widths() {
  return testing::widths_of(kernel());
}

std::string width_name(const ::testing::TestParamInfo<width>& info) {
  std::string name = "R";
  return name.append(std::to_string(info.param.bits));
}

// Runs both entry points on one batch and checks every word and every hit flag against the
// oracle. Words past the batch are poisoned to catch writes beyond `count`.
void expect_batch_matches_oracle(std::uint32_t n, const std::vector<std::uint64_t>& ks) {
  const std::size_t w = residue_words(n);
  const std::uint64_t poison = 0x5a5a5a5a5a5a5a5aULL;
  const unsigned bits = kernel().montgomery_bits(n);
  std::vector<words> want(ks.size());
  for (std::size_t i = 0; i < ks.size(); ++i) want[i] = testing::montgomery_residue(n, ks[i], bits);
  words two(w, 0);
  two[0] = 2;
  for (const montgomery_kernel* variant : variants()) {
    ASSERT_EQ(variant->montgomery_bits(n), bits);
    words got((ks.size() + 1) * w, poison);
    std::vector<std::uint8_t> hit(ks.size() + 1, 0x77);
    variant->residues(n, ks.data(), ks.size(), got.data());
    variant->candidates(n, ks.data(), ks.size(), hit.data());
    for (std::size_t i = 0; i < ks.size(); ++i) {
      const words have(got.begin() + i * w, got.begin() + (i + 1) * w);
      ASSERT_EQ(have, want[i]) << variant_name(variant) << " n=" << n << " k=" << ks[i] << " slot "
                               << i << " of " << ks.size();
      ASSERT_EQ(hit[i], want[i] == two ? 1 : 0)
          << variant_name(variant) << " n=" << n << " k=" << ks[i] << " slot " << i;
    }
    for (std::size_t i = ks.size() * w; i < got.size(); ++i) ASSERT_EQ(got[i], poison);
    ASSERT_EQ(hit[ks.size()], 0x77);
  }
}

// k with a random bit length, so small q are drawn as often as full-width ones.
std::uint64_t random_k(std::mt19937_64& rng) {
  return rng() >> (rng() % 64);
}

class ScalarWidth : public ::testing::TestWithParam<width> {};

TEST_P(ScalarWidth, RandomTermsMatchOracle) {
  const width wd = GetParam();
  std::mt19937_64 rng(0x5eed0000 + wd.bits);
  std::uniform_int_distribution<std::uint32_t> pick_n(wd.lo, wd.hi);
  std::uniform_int_distribution<std::size_t> pick_count(1, 9);
  // The oracle's two powm calls dominate the run time at large n.
  const std::size_t terms = wd.hi <= 300 ? 3000 : 2000;
  for (std::size_t done = 0; done < terms;) {
    std::vector<std::uint64_t> ks(pick_count(rng));
    // One batch in four at the width's top two n with full-size k: there q can reach R/4,
    // which the kernel handles differently from smaller q.
    const bool top = rng() % 4 == 0;
    const std::uint32_t n = top ? wd.hi - rng() % 2 : pick_n(rng);
    for (auto& k : ks) k = top ? rng() : random_k(rng);
    expect_batch_matches_oracle(n, ks);
    if (HasFatalFailure()) return;
    done += ks.size();
  }
}

TEST_P(ScalarWidth, EveryBatchCountMatchesOracle) {
  // Each count from 0 to past twice the widest interleave, at the width's worst-case n.
  const width wd = GetParam();
  std::mt19937_64 rng(0xc0de0000 + wd.bits);
  for (std::size_t count = 0; count <= 11; ++count) {
    std::vector<std::uint64_t> ks(count);
    for (auto& k : ks) k = rng();
    expect_batch_matches_oracle(wd.hi, ks);
    if (HasFatalFailure()) return;
  }
}

TEST_P(ScalarWidth, LongBatchesMatchOracle) {
  // Batches longer than the kernels set up per montgomery_setup call, so that terms of later
  // set-up rounds must be paired with their own moduli and written to their own slots; at the
  // top n with full-size k some groups take the mulx kernel's portable fallback mid-batch.
  const width wd = GetParam();
  std::mt19937_64 rng(0xba7c0000 + wd.bits);
  std::uniform_int_distribution<std::uint32_t> pick_n(wd.lo, wd.hi);
  for (const std::size_t count : {97u, 150u}) {
    std::vector<std::uint64_t> ks(count);
    for (auto& k : ks) k = random_k(rng);
    expect_batch_matches_oracle(pick_n(rng), ks);
    if (HasFatalFailure()) return;
    for (auto& k : ks) k = rng();
    expect_batch_matches_oracle(wd.hi, ks);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(ScalarKernel, ScalarWidth, ::testing::ValuesIn(widths()), width_name);

// n = 1, 2 and every width boundary: the last n of each width and the first few of the next.
std::vector<std::uint32_t> boundary_exponents() {
  std::vector<std::uint32_t> out{1, 2};
  for (const width& wd : widths()) {
    for (std::uint32_t n = wd.hi - 1; n <= wd.hi + 3; ++n) {
      if (n > 2 && n <= kernel().max_exponent) out.push_back(n);
    }
  }
  return out;
}

class ScalarBoundary : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ScalarBoundary, EdgeMultipliersMatchOracle) {
  // 2^63 - 1 is the largest k the mulx variant's sparse reduction takes itself (from four limbs
  // on; larger k go to the portable code).
  const std::vector<std::uint64_t> ks{
      0,           1,     2,         0xffffffffu,           0x100000000,
      0x100000001, ~0ULL, ~0ULL - 1, 0x7fffffffffffffffULL, 0x8000000000000000ULL};
  expect_batch_matches_oracle(GetParam(), ks);
  for (std::uint64_t k : ks) expect_batch_matches_oracle(GetParam(), {k});
}

INSTANTIATE_TEST_SUITE_P(ScalarKernel, ScalarBoundary, ::testing::ValuesIn(boundary_exponents()));

TEST(ScalarKernel, ServesEveryExponentWithRAboveQ) {
  ASSERT_GE(kernel().max_exponent, 607u);
  for (std::uint32_t n = 1; n <= kernel().max_exponent; ++n) {
    const unsigned bits = kernel().montgomery_bits(n);
    EXPECT_EQ(bits % 64, 0u) << n;
    // q < 2^(n+65) must fit below R.
    EXPECT_GE(bits, n + 65) << n;
  }
}

struct factor {
  std::uint32_t n;
  std::uint64_t k;
};

const std::vector<factor>& known_factors() {
  static const std::vector<factor> table{
      {2, 1},        {3, 9},      {13, 20644229}, {17, 884},         {17, 245273},         {19, 60},
      {19, 5480769}, {31, 68745}, {31, 20269004}, {31, 56474845800}, {31, 41448832329225},
  };
  return table;
}

class ScalarFactor : public ::testing::TestWithParam<factor> {};

TEST_P(ScalarFactor, IsHitWithResidueTwo) {
  const factor f = GetParam();
  for (const montgomery_kernel* variant : variants()) {
    words x(residue_words(f.n));
    std::uint8_t hit = 0;
    variant->residues(f.n, &f.k, 1, x.data());
    variant->candidates(f.n, &f.k, 1, &hit);
    words two(x.size(), 0);
    two[0] = 2;
    EXPECT_EQ(x, two) << variant_name(variant);
    EXPECT_EQ(hit, 1) << variant_name(variant);
  }
}

INSTANTIATE_TEST_SUITE_P(ScalarKernel, ScalarFactor, ::testing::ValuesIn(known_factors()),
                         [](const ::testing::TestParamInfo<factor>& info) {
                           std::string name = "n";
                           return name.append(std::to_string(info.param.n))
                               .append("_k")
                               .append(std::to_string(info.param.k));
                         });

TEST(ScalarKernel, FactorsInEverySlotOfABatchStayInTheirSlot) {
  // A factor among non-factors at every position of batches of every size up to 9, then
  // every factor of the exponent in one batch: a term leaking into its neighbour would move
  // or lose the hit. Non-factors are checked against the oracle too.
  std::mt19937_64 rng(0xfac7);
  for (const factor& f : known_factors()) {
    for (std::size_t count = 1; count <= 9; ++count) {
      for (std::size_t slot = 0; slot < count; ++slot) {
        std::vector<std::uint64_t> ks(count);
        for (auto& k : ks) k = f.k + 1 + rng() % 1000;
        ks[slot] = f.k;
        for (const montgomery_kernel* variant : variants()) {
          std::vector<std::uint8_t> hit(count);
          variant->candidates(f.n, ks.data(), count, hit.data());
          ASSERT_EQ(hit[slot], 1) << variant_name(variant) << " n=" << f.n << " k=" << f.k
                                  << " slot " << slot;
        }
        expect_batch_matches_oracle(f.n, ks);
        if (HasFatalFailure()) return;
      }
    }
  }
  std::vector<std::uint64_t> mixed;
  for (const factor& f : known_factors()) {
    if (f.n == 31) mixed.insert(mixed.end(), {f.k, f.k + 2});
  }
  for (std::size_t rotate = 0; rotate < mixed.size(); ++rotate) {
    expect_batch_matches_oracle(31, mixed);
    for (const montgomery_kernel* variant : variants()) {
      std::vector<std::uint8_t> hit(mixed.size());
      variant->candidates(31, mixed.data(), mixed.size(), hit.data());
      for (std::size_t i = 0; i < mixed.size(); ++i) {
        EXPECT_EQ(hit[i], i % 2 == rotate % 2 ? 1 : 0)
            << variant_name(variant) << " rotation " << rotate << " slot " << i;
      }
    }
    std::rotate(mixed.begin(), mixed.begin() + 1, mixed.end());
  }
}

TEST(ScalarKernel, LowWordsMatchTheReferenceAndLeaveTheHitsAlone) {
  for (const montgomery_kernel* variant : variants()) {
    testing::expect_kernel_low_words_match_reference(variant_name(variant).c_str(), *variant);
  }
}

struct tester_case {
  engine_name engine;
  std::uint32_t n;
  std::uint64_t factor;  // a k that divides at n, or 0
};

void PrintTo(const tester_case& c, std::ostream* os) {
  *os << to_string(c.engine) << " n=" << c.n;
}

// The width the terms of (engine, n) end with: the engine's kernel's where it serves n, else
// the reference engine's: 0, and below n = 7 (where 2^(2^n) can be below q) the scalar
// kernel's.
unsigned expected_bits(engine_name engine, std::uint32_t n) {
  const montgomery_kernel* kernel = nullptr;
  if (engine == engine_name::scalar) kernel = &scalar_kernel();
#if defined(__x86_64__)
  if (engine == engine_name::ifma) kernel = &ifma_kernel();
#endif
  if (kernel != nullptr && n <= kernel->max_exponent) return kernel->montgomery_bits(n);
  return n < 7 ? scalar_kernel().montgomery_bits(n) : 0;
}

class BatchTesterLowWords : public ::testing::TestWithParam<tester_case> {};

// With and without a stop request to watch (the reference engine then decides in steps past
// n = 2352): low words as the reference says at montgomery_bits(), for k = 0 and the k that
// cannot divide too, and the same verdicts as without low words, which are the reference's.
TEST_P(BatchTesterLowWords, MatchTheReferenceAtTheTestersWidth) {
  const tester_case c = GetParam();
  if (!engine_runs_here(c.engine)) GTEST_SKIP() << "CPU lacks " << to_string(c.engine);
  batch_tester tester(c.engine, c.n);
  ASSERT_EQ(tester.montgomery_bits(), expected_bits(c.engine, c.n));
  std::mt19937_64 rng(c.n);
  std::vector<std::uint64_t> ks = testing::low_word_multipliers(rng, c.n > 1000 ? 13 : 29);
  if (c.factor != 0) ks[7] = c.factor;
  const auto want = testing::reference_low_words(c.n, ks, tester.montgomery_bits());
  divisor_test reference;
  reference.setup(c.n);
  const std::atomic<int> no_stop{0};
  for (const std::atomic<int>* stop : {static_cast<const std::atomic<int>*>(nullptr), &no_stop}) {
    SCOPED_TRACE(stop == nullptr ? "no stop to watch" : "watching a stop");
    std::vector<std::uint64_t> low(ks.size() + 1, 0x5a5a5a5a5a5a5a5aULL);
    std::vector<std::uint8_t> divides(ks.size()), plain_divides(ks.size());
    ASSERT_TRUE(tester.test(ks.data(), ks.size(), divides.data(), stop, low.data()));
    ASSERT_TRUE(tester.test(ks.data(), ks.size(), plain_divides.data(), stop));
    for (std::size_t i = 0; i < ks.size(); ++i) {
      EXPECT_EQ(low[i], want[i]) << "k=" << ks[i] << " slot " << i;
      EXPECT_EQ(divides[i], plain_divides[i]) << "k=" << ks[i];
      EXPECT_EQ(divides[i] != 0, reference.divides(ks[i])) << "k=" << ks[i];
    }
    EXPECT_EQ(low[ks.size()], 0x5a5a5a5a5a5a5a5aULL) << "low word past the batch";
    if (c.factor != 0) {
      EXPECT_EQ(divides[7], 1) << "k=" << c.factor;
    }
  }
  // As a search's candidates: with k = 0 among them, and without (each straight to the kernel).
  std::vector<std::uint64_t> nonzero;
  for (const std::uint64_t k : ks) {
    if (k != 0) nonzero.push_back(k);
  }
  std::vector<std::uint64_t> with_zero = nonzero;
  with_zero.insert(with_zero.begin() + 3, 0);
  for (const std::vector<std::uint64_t>* batch : {&with_zero, &nonzero}) {
    SCOPED_TRACE(batch == &with_zero ? "candidates with k = 0" : "candidates without k = 0");
    const auto batch_want = testing::reference_low_words(c.n, *batch, tester.montgomery_bits());
    std::vector<std::uint64_t> low(batch->size() + 1, 0x5a5a5a5a5a5a5a5aULL);
    std::vector<std::uint8_t> divides(batch->size(), 7);
    ASSERT_TRUE(
        tester.test_candidates(batch->data(), batch->size(), divides.data(), low.data(), no_stop));
    for (std::size_t i = 0; i < batch->size(); ++i) {
      EXPECT_EQ(low[i], batch_want[i]) << "k=" << (*batch)[i] << " slot " << i;
      EXPECT_EQ(divides[i] != 0, reference.divides((*batch)[i])) << "k=" << (*batch)[i];
      EXPECT_LE(divides[i], 1) << "k=" << (*batch)[i];
    }
    EXPECT_EQ(low[batch->size()], 0x5a5a5a5a5a5a5a5aULL) << "low word past the batch";
  }
}

// Each engine below and above the exponents its kernel serves (scalar 639, IFMA 1285), and
// known factors.
INSTANTIATE_TEST_SUITE_P(
    Engines, BatchTesterLowWords,
    ::testing::Values(
        tester_case{engine_name::reference, 2, 1}, tester_case{engine_name::reference, 6, 0},
        tester_case{engine_name::reference, 13, 20644229},
        tester_case{engine_name::reference, 31, 68745}, tester_case{engine_name::reference, 127, 0},
        tester_case{engine_name::reference, 2400, 0}, tester_case{engine_name::scalar, 2, 1},
        tester_case{engine_name::scalar, 13, 20644229}, tester_case{engine_name::scalar, 31, 68745},
        tester_case{engine_name::scalar, 63, 0}, tester_case{engine_name::scalar, 64, 0},
        tester_case{engine_name::scalar, 639, 0}, tester_case{engine_name::scalar, 640, 0},
        tester_case{engine_name::ifma, 2, 1}, tester_case{engine_name::ifma, 13, 20644229},
        tester_case{engine_name::ifma, 31, 68745}, tester_case{engine_name::ifma, 127, 0},
        tester_case{engine_name::ifma, 1285, 0}, tester_case{engine_name::ifma, 1286, 0}),
    [](const ::testing::TestParamInfo<tester_case>& info) {
      return std::string(to_string(info.param.engine)) + "_n" + std::to_string(info.param.n);
    });

// The set-up all kernels share, against its definition: mu * q = -1 (mod 2^64) for odd q, and
// q = 2*k*(2^n-1)+1 computed by GMP, at every word boundary of n+1 up to the IFMA kernel's
// largest exponent, for k from 0 (q = 1) to 2^64-1.
TEST(MontgomerySetup, NegatedInverseTimesQIsMinusOne) {
  std::mt19937_64 rng(5);
  std::vector<std::uint64_t> odd{1, 3, 5, 0x8000000000000001ULL, UINT64_MAX, UINT64_MAX - 2};
  for (int i = 0; i < 10000; ++i) odd.push_back(rng() | 1);
  for (const std::uint64_t q0 : odd) ASSERT_EQ(q0 * negated_inverse(q0), UINT64_MAX) << q0;
}

TEST(MontgomerySetup, ModulusWordsAndMultiplierMatchTheDefinition) {
  std::mt19937_64 rng(9);
  std::vector<std::uint64_t> ks{0, 1, 2, 0x7fffffffffffffffULL, 0x8000000000000000ULL, UINT64_MAX};
  for (int i = 0; i < 26; ++i) ks.push_back(random_k(rng));
  const std::uint64_t poison = 0x5a5a5a5a5a5a5a5aULL;
  for (const std::uint32_t n :
       {1u, 2u, 61u, 62u, 63u, 64u, 89u, 126u, 127u, 128u, 191u, 521u, 607u, 639u, 1279u, 1285u}) {
    // One word more than q needs, which must come back zero.
    const std::size_t w = residue_words(n) + 1;
    std::vector<std::uint64_t> q((ks.size() + 1) * w, poison), mu(ks.size() + 1, poison);
    montgomery_setup(n, ks.data(), ks.size(), w, q.data(), mu.data());
    for (std::size_t i = 0; i < ks.size(); ++i) {
      mpz_t want;
      mpz_init(want);
      mpz_ui_pow_ui(want, 2, n);
      mpz_sub_ui(want, want, 1);
      mpz_mul_ui(want, want, ks[i]);
      mpz_mul_2exp(want, want, 1);
      mpz_add_ui(want, want, 1);
      std::vector<std::uint64_t> want_words(w, 0);
      mpz_export(want_words.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, want);
      mpz_clear(want);
      const std::vector<std::uint64_t> have(q.begin() + i * w, q.begin() + (i + 1) * w);
      ASSERT_EQ(have, want_words) << "n=" << n << " k=" << ks[i];
      ASSERT_EQ(have[0] * mu[i], UINT64_MAX) << "n=" << n << " k=" << ks[i];
    }
    for (std::size_t i = ks.size() * w; i < q.size(); ++i) ASSERT_EQ(q[i], poison) << "n=" << n;
    ASSERT_EQ(mu[ks.size()], poison) << "n=" << n;
  }
}

}  // namespace
}  // namespace dmcheck
