// Differential tests of the AVX-512 IFMA kernel against the GMP oracle: full residue words for
// random terms at every width it serves, every width boundary and edge multipliers, known
// factors, a find moving through every lane, and batch sizes that leave partial registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engines/kernel.hpp"
#include "residue_oracle.hpp"

namespace dmcheck {
namespace {

using words = std::vector<std::uint64_t>;

bool cpu_runs_ifma() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
}

#define SKIP_WITHOUT_IFMA()                                               \
  do {                                                                    \
    if (!cpu_runs_ifma()) GTEST_SKIP() << "CPU or OS lacks AVX-512 IFMA"; \
  } while (0)

struct batch {
  std::uint32_t n;
  std::vector<std::uint64_t> k;
};

// Oracle residues for every term of every batch, spread over threads: large widths cost a
// millisecond a term, and there are thousands of them.
std::vector<std::vector<words>> oracle_residues(const std::vector<batch>& batches) {
  std::vector<std::vector<words>> out(batches.size());
  std::vector<std::pair<std::size_t, std::size_t>> jobs;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    out[b].resize(batches[b].k.size());
    for (std::size_t i = 0; i < batches[b].k.size(); ++i) jobs.emplace_back(b, i);
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t j = t; j < jobs.size(); j += threads) {
        const auto [b, i] = jobs[j];
        const std::uint32_t n = batches[b].n;
        out[b][i] =
            testing::montgomery_residue(n, batches[b].k[i], ifma_kernel().montgomery_bits(n));
      }
    });
  }
  for (auto& thread : pool) thread.join();
  return out;
}

bool is_two(const words& x) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != (i == 0 ? 2u : 0u)) return false;
  }
  return true;
}

// Runs both entry points on every batch (candidates with and without low words) and checks
// every residue word, low word and hit flag against the oracle. Slots past `count` are poisoned to
// catch writes beyond the batch.
void expect_batches_match_oracle(const std::vector<batch>& batches) {
  const montgomery_kernel& kernel = ifma_kernel();
  const auto expected = oracle_residues(batches);
  constexpr std::uint64_t kPoison = 0x5a5a5a5a5a5a5a5aULL;
  constexpr std::uint8_t kPoisonHit = 0xa5;
  constexpr std::size_t kGuard = 9;
  int mismatches = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const std::uint32_t n = batches[b].n;
    const std::vector<std::uint64_t>& ks = batches[b].k;
    const std::size_t w = residue_words(n);
    std::vector<std::uint64_t> residues((ks.size() + kGuard) * w, kPoison);
    std::vector<std::uint8_t> hits(ks.size() + kGuard, kPoisonHit);
    std::vector<std::uint8_t> hits_beside_low(ks.size() + kGuard, kPoisonHit);
    std::vector<std::uint64_t> low(ks.size() + kGuard, kPoison);
    kernel.residues(n, ks.data(), ks.size(), residues.data());
    kernel.candidates(n, ks.data(), ks.size(), hits.data());
    kernel.candidates(n, ks.data(), ks.size(), hits_beside_low.data(), low.data());
    for (std::size_t i = 0; i < ks.size(); ++i) {
      const words got(residues.begin() + static_cast<std::ptrdiff_t>(i * w),
                      residues.begin() + static_cast<std::ptrdiff_t>((i + 1) * w));
      const std::uint8_t want_hit = is_two(expected[b][i]) ? 1 : 0;
      if (got != expected[b][i] || hits[i] != want_hit || hits_beside_low[i] != want_hit ||
          low[i] != expected[b][i][0]) {
        if (++mismatches <= 10) {
          ADD_FAILURE() << "n=" << n << " k=" << ks[i] << " at index " << i << " of " << ks.size()
                        << ": residue " << (got == expected[b][i] ? "matches" : "differs")
                        << ", low word " << (low[i] == expected[b][i][0] ? "matches" : "differs")
                        << ", hit " << int{hits[i]} << " (" << int{hits_beside_low[i]}
                        << " beside low words) want " << int{want_hit};
        }
      }
    }
    for (std::size_t i = ks.size() * w; i < residues.size(); ++i) {
      ASSERT_EQ(residues[i], kPoison) << "residue written past count " << ks.size() << ", n=" << n;
    }
    for (std::size_t i = ks.size(); i < hits.size(); ++i) {
      ASSERT_EQ(hits[i], kPoisonHit) << "hit written past count " << ks.size() << ", n=" << n;
      ASSERT_EQ(hits_beside_low[i], kPoisonHit) << "hit written past count " << ks.size();
      ASSERT_EQ(low[i], kPoison) << "low word written past count " << ks.size() << ", n=" << n;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

using testing::width;

std::vector<width> widths() {
  return testing::widths_of(ifma_kernel());
}

// Multipliers of every size from 1 bit to 64, now and then 0 (q = 1).
std::uint64_t random_k(std::mt19937_64& rng) {
  const unsigned drop = static_cast<unsigned>(rng() % 65);
  return drop == 64 ? 0 : rng() >> drop;
}

TEST(IfmaKernel, ServesEveryExponentFromOneTo607) {
  SKIP_WITHOUT_IFMA();
  const montgomery_kernel& kernel = ifma_kernel();
  EXPECT_GE(kernel.max_exponent, 607u);
  // R = 2^(52 L) must exceed q, which has up to n+65 bits.
  for (std::uint32_t n = 1; n <= kernel.max_exponent; ++n) {
    ASSERT_GT(kernel.montgomery_bits(n), n + 65) << "n=" << n;
    ASSERT_EQ(kernel.montgomery_bits(n) % 52, 0u) << "n=" << n;
  }
}

TEST(IfmaKernel, MatchesOracleOnRandomTermsAtEveryWidth) {
  SKIP_WITHOUT_IFMA();
  std::mt19937_64 rng(20240613);
  std::vector<batch> batches;
  for (const width& wd : widths()) {
    // The widths used for real exponents get more terms; wide ones cost ~1 ms each in GMP.
    const std::size_t terms = wd.hi <= 607 ? 2000 : 1000;
    for (std::size_t done = 0; done < terms;) {
      batch b;
      b.n = wd.lo + static_cast<std::uint32_t>(rng() % (wd.hi - wd.lo + 1));
      const std::size_t count = 1 + rng() % 120;
      for (std::size_t i = 0; i < count; ++i) b.k.push_back(random_k(rng));
      done += count;
      batches.push_back(std::move(b));
    }
  }
  expect_batches_match_oracle(batches);
}

TEST(IfmaKernel, MatchesOracleAtWidthBoundariesWithEdgeMultipliers) {
  SKIP_WITHOUT_IFMA();
  const std::vector<std::uint64_t> edge_k = {
      0, 1, 2, 3, 0xffffffffULL, 0x100000000ULL, 0x100000001ULL, 1ULL << 63, ~0ULL, ~0ULL - 1};
  // The widths of 64-bit-word kernels too, in case a caller mixes them up.
  std::vector<std::uint32_t> ns = {1, 2, 3, 61, 62, 63, 64, 101, 102, 103, 104, 125, 126, 127, 128};
  for (const width& wd : widths()) {
    for (std::uint32_t n : {wd.lo - 2, wd.lo - 1, wd.lo, wd.lo + 1, wd.hi - 1, wd.hi})
      ns.push_back(n);
  }
  // Where the square of the top limb of x stops fitting in one limb.
  for (const width& wd : widths()) {
    ns.push_back(wd.bits - 92);
    ns.push_back(wd.bits - 91);
  }
  // Where the run of all-one limbs in the middle of q grows by one limb.
  for (std::uint32_t n = 52; n <= ifma_kernel().max_exponent + 1; n += 52) {
    ns.push_back(n - 2);
    ns.push_back(n - 1);
  }
  std::mt19937_64 rng(7);
  std::vector<batch> batches;
  for (std::uint32_t n : ns) {
    if (n < 1 || n > ifma_kernel().max_exponent) continue;
    batch b{n, edge_k};
    for (int i = 0; i < 14; ++i) b.k.push_back(random_k(rng));
    batches.push_back(std::move(b));
  }
  expect_batches_match_oracle(batches);
}

TEST(IfmaKernel, LowWordsMatchTheReferenceAndLeaveTheHitsAlone) {
  SKIP_WITHOUT_IFMA();
  testing::expect_kernel_low_words_match_reference("ifma", ifma_kernel());
}

struct known_factor {
  std::uint32_t n;
  std::uint64_t k;
};

TEST(IfmaKernel, KnownFactorsAreHitsWithResidueTwo) {
  SKIP_WITHOUT_IFMA();
  const known_factor factors[] = {
      {2, 1},        {3, 9},      {13, 20644229}, {17, 884},         {17, 245273},         {19, 60},
      {19, 5480769}, {31, 68745}, {31, 20269004}, {31, 56474845800}, {31, 41448832329225},
  };
  for (const known_factor& f : factors) {
    const std::size_t w = residue_words(f.n);
    words x(w, 1);
    std::uint8_t hit = 0;
    ifma_kernel().residues(f.n, &f.k, 1, x.data());
    ifma_kernel().candidates(f.n, &f.k, 1, &hit);
    words two(w, 0);
    two[0] = 2;
    EXPECT_EQ(x, two) << "n=" << f.n << " k=" << f.k;
    EXPECT_EQ(hit, 1) << "n=" << f.n << " k=" << f.k;
  }
}

// One find among non-finds, at every position of a batch that fills whole multi-register
// groups and leaves a partial register, so a lane that leaks into another shows up.
TEST(IfmaKernel, SingleFindIsReportedInItsOwnLaneOnly) {
  SKIP_WITHOUT_IFMA();
  const std::uint32_t n = 31;
  const std::uint64_t find = 68745;
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> others(45);
  for (auto& k : others) k = rng() >> 24;
  others[5] = 0;
  std::vector<batch> batches;
  for (std::size_t at = 0; at < others.size(); ++at) {
    batch b{n, others};
    b.k[at] = find;
    batches.push_back(std::move(b));
  }
  expect_batches_match_oracle(batches);

  for (const batch& b : batches) {
    std::vector<std::uint8_t> hits(b.k.size());
    ifma_kernel().candidates(n, b.k.data(), b.k.size(), hits.data());
    for (std::size_t i = 0; i < b.k.size(); ++i) {
      EXPECT_EQ(hits[i], b.k[i] == find ? 1 : 0) << "index " << i;
    }
  }
}

// Every batch size from 1 to 33 (past four registers of eight, the most a group holds) at
// every limb count, each with k = 0 and k = 2^64-1 somewhere in it: the multipliers are
// loaded, padded and the outputs stored per register under masks, and q and mu are formed
// from k at every limb count.
TEST(IfmaKernel, EveryBatchSizeAtEveryLimbCountMatchesOracle) {
  SKIP_WITHOUT_IFMA();
  std::mt19937_64 rng(33);
  std::vector<batch> batches;
  for (const width& wd : widths()) {
    for (std::size_t count = 1; count <= 33; ++count) {
      batch b{wd.lo + static_cast<std::uint32_t>(rng() % (wd.hi - wd.lo + 1)), {}};
      for (std::size_t i = 0; i < count; ++i) b.k.push_back(random_k(rng));
      b.k[rng() % count] = 0;
      b.k[rng() % count] = ~0ULL;
      batches.push_back(std::move(b));
    }
  }
  expect_batches_match_oracle(batches);
}

struct sized_case {
  std::uint32_t n;
  std::size_t count;
};

void PrintTo(const sized_case& c, std::ostream* os) {
  *os << "n=" << c.n << " count=" << c.count;
}

std::string sized_case_name(const ::testing::TestParamInfo<sized_case>& info) {
  // snprintf rather than string concatenation, which trips GCC 12's -Wrestrict at -O3.
  char name[48];
  std::snprintf(name, sizeof name, "n%u_count%zu", static_cast<unsigned>(info.param.n),
                info.param.count);
  return name;
}

class IfmaKernelBatchSize : public ::testing::TestWithParam<sized_case> {};

TEST_P(IfmaKernelBatchSize, MatchesOracleAndWritesNothingPastCount) {
  SKIP_WITHOUT_IFMA();
  const sized_case c = GetParam();
  std::mt19937_64 rng(c.n * 1000 + c.count);
  batch b{c.n, {}};
  for (std::size_t i = 0; i < c.count; ++i) b.k.push_back(random_k(rng));
  expect_batches_match_oracle({b});
}

// Exponents at 3, 4, 12 and 13 limbs; the counts straddle one register (8 terms) and the
// multi-register groups.
INSTANTIATE_TEST_SUITE_P(Counts, IfmaKernelBatchSize,
                         ::testing::ValuesIn(std::vector<sized_case>{
                             {61, 0},   {61, 1},   {61, 7},   {61, 9},   {61, 31},
                             {61, 33},  {61, 65},  {127, 1},  {127, 7},  {127, 15},
                             {127, 17}, {127, 31}, {127, 33}, {521, 1},  {521, 9},
                             {521, 17}, {521, 33}, {607, 7},  {607, 15}, {607, 23}}),
                         sized_case_name);

}  // namespace
}  // namespace dmcheck
