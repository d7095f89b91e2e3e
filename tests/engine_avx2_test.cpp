// Differential tests of the AVX2 + FMA kernel against the GMP oracle: full residue words, hits
// and low words for random terms at every width it serves, at every width boundary with edge
// multipliers, known factors, batch sizes that leave partial registers and groups, and callers
// that run another rounding mode or trap on inexact results.
#include <gtest/gtest.h>
#include <xmmintrin.h>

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

bool cpu_runs_avx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#define SKIP_WITHOUT_AVX2()                                               \
  do {                                                                    \
    if (!cpu_runs_avx2()) GTEST_SKIP() << "CPU or OS lacks AVX2 and FMA"; \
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
            testing::montgomery_residue(n, batches[b].k[i], avx2_kernel().montgomery_bits(n));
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
  const montgomery_kernel& kernel = avx2_kernel();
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
  return testing::widths_of(avx2_kernel());
}

// Multipliers of every size from 1 bit to 64, now and then 0 (q = 1).
std::uint64_t random_k(std::mt19937_64& rng) {
  const unsigned drop = static_cast<unsigned>(rng() % 65);
  return drop == 64 ? 0 : rng() >> drop;
}

TEST(Avx2Kernel, ServesEveryExponentOfTheScalarEngineWithRAtLeastFourQ) {
  SKIP_WITHOUT_AVX2();
  const montgomery_kernel& kernel = avx2_kernel();
  EXPECT_GE(kernel.max_exponent, 639u);
  // q < 2^(n+65); the lazy reduction needs R >= 4q.
  for (std::uint32_t n = 1; n <= kernel.max_exponent; ++n) {
    ASSERT_GE(kernel.montgomery_bits(n), n + 67) << "n=" << n;
  }
}

TEST(Avx2Kernel, MatchesOracleOnRandomTermsAtEveryWidth) {
  SKIP_WITHOUT_AVX2();
  std::mt19937_64 rng(20270104);
  std::vector<batch> batches;
  for (const width& wd : widths()) {
    for (std::size_t done = 0; done < 1500;) {
      batch b;
      b.n = wd.lo + static_cast<std::uint32_t>(rng() % (wd.hi - wd.lo + 1));
      const std::size_t count = 1 + rng() % 40;
      for (std::size_t i = 0; i < count; ++i) b.k.push_back(random_k(rng));
      done += count;
      batches.push_back(std::move(b));
    }
  }
  expect_batches_match_oracle(batches);
}

// The largest q of a width (k near 2^64 at its top exponent) take the digits, column sums and
// the lazy residue nearest their bounds.
TEST(Avx2Kernel, MatchesOracleAtWidthBoundariesWithEdgeMultipliers) {
  SKIP_WITHOUT_AVX2();
  const std::vector<std::uint64_t> edge_k = {0,
                                             1,
                                             2,
                                             3,
                                             0xffffffffULL,
                                             0x100000000ULL,
                                             0x100000001ULL,
                                             1ULL << 63,
                                             (1ULL << 63) - 1,
                                             ~0ULL - 3,
                                             ~0ULL - 2,
                                             ~0ULL - 1,
                                             ~0ULL};
  std::vector<std::uint32_t> ns = {1, 2, 3, 61, 62, 63, 64, 89, 125, 126, 127, 128, 521, 607};
  for (const width& wd : widths()) {
    for (std::uint32_t n : {wd.lo - 2, wd.lo - 1, wd.lo, wd.lo + 1, wd.hi - 1, wd.hi}) {
      ns.push_back(n);
    }
  }
  std::mt19937_64 rng(7);
  std::vector<batch> batches;
  for (std::uint32_t n : ns) {
    if (n < 1 || n > avx2_kernel().max_exponent) continue;
    batch b{n, edge_k};
    for (int i = 0; i < 11; ++i) b.k.push_back(~0ULL - (rng() >> 40));
    for (int i = 0; i < 11; ++i) b.k.push_back(random_k(rng));
    batches.push_back(std::move(b));
  }
  expect_batches_match_oracle(batches);
}

TEST(Avx2Kernel, LowWordsMatchTheReferenceAndLeaveTheHitsAlone) {
  SKIP_WITHOUT_AVX2();
  testing::expect_kernel_low_words_match_reference("avx2", avx2_kernel());
}

struct known_factor {
  std::uint32_t n;
  std::uint64_t k;
};

TEST(Avx2Kernel, KnownFactorsAreHitsWithResidueTwo) {
  SKIP_WITHOUT_AVX2();
  const known_factor factors[] = {
      {2, 1},        {3, 9},      {13, 20644229}, {17, 884},         {17, 245273},         {19, 60},
      {19, 5480769}, {31, 68745}, {31, 20269004}, {31, 56474845800}, {31, 41448832329225},
  };
  for (const known_factor& f : factors) {
    const std::size_t w = residue_words(f.n);
    words x(w, 1);
    std::uint8_t hit = 0;
    avx2_kernel().residues(f.n, &f.k, 1, x.data());
    avx2_kernel().candidates(f.n, &f.k, 1, &hit);
    words two(w, 0);
    two[0] = 2;
    EXPECT_EQ(x, two) << "n=" << f.n << " k=" << f.k;
    EXPECT_EQ(hit, 1) << "n=" << f.n << " k=" << f.k;
  }
}

// One find among non-finds at every position of a batch of whole groups and a partial
// register, so that a lane that leaks into another shows up.
TEST(Avx2Kernel, SingleFindIsReportedInItsOwnLaneOnly) {
  SKIP_WITHOUT_AVX2();
  const std::uint32_t n = 31;
  const std::uint64_t find = 68745;
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> others(23);
  for (auto& k : others) k = rng() >> 24;
  others[5] = 0;
  std::vector<batch> batches;
  for (std::size_t at = 0; at < others.size(); ++at) {
    batch b{n, others};
    b.k[at] = find;
    batches.push_back(std::move(b));
  }
  expect_batches_match_oracle(batches);
}

// Every batch size from 1 to 19 (past two groups of two registers of four) at every limb
// count, each with k = 0 and k = 2^64-1 somewhere in it.
TEST(Avx2Kernel, EveryBatchSizeAtEveryLimbCountMatchesOracle) {
  SKIP_WITHOUT_AVX2();
  std::mt19937_64 rng(33);
  std::vector<batch> batches;
  for (const width& wd : widths()) {
    for (std::size_t count = 1; count <= 19; ++count) {
      batch b{wd.lo + static_cast<std::uint32_t>(rng() % (wd.hi - wd.lo + 1)), {}};
      for (std::size_t i = 0; i < count; ++i) b.k.push_back(random_k(rng));
      b.k[rng() % count] = 0;
      b.k[rng() % count] = ~0ULL;
      batches.push_back(std::move(b));
    }
  }
  expect_batches_match_oracle(batches);
}

// The splits need round-to-nearest and raise inexact on purpose: a caller that rounds another
// way, or traps on inexact, still gets exact results, and gets its own MXCSR back.
TEST(Avx2Kernel, ExactUnderTheCallersRoundingModeAndTrapsAndRestoresThem) {
  SKIP_WITHOUT_AVX2();
  std::mt19937_64 rng(5);
  std::vector<batch> batches;
  for (std::uint32_t n : {31u, 61u, 127u, 300u, 639u}) {
    batch b{n, {68745, ~0ULL}};
    for (int i = 0; i < 9; ++i) b.k.push_back(random_k(rng));
    batches.push_back(std::move(b));
  }
  const auto expected = oracle_residues(batches);
  const unsigned saved = _mm_getcsr();
  // Rounding toward zero, down and up; then to nearest with inexact unmasked (bit 12).
  for (unsigned control : {0x7f80u, 0x3f80u, 0x5f80u, 0x0f80u}) {
    const unsigned mine = (saved & ~0x7f80u) | control;
    std::vector<words> residues;
    std::vector<std::vector<std::uint8_t>> hits;
    std::vector<words> lows;
    _mm_setcsr(mine);
    for (const batch& b : batches) {
      residues.emplace_back(b.k.size() * residue_words(b.n));
      hits.emplace_back(b.k.size());
      lows.emplace_back(b.k.size());
      avx2_kernel().residues(b.n, b.k.data(), b.k.size(), residues.back().data());
      avx2_kernel().candidates(b.n, b.k.data(), b.k.size(), hits.back().data(), lows.back().data());
    }
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    // The control bits (6-15) as they were; the status flags (0-5) may differ.
    EXPECT_EQ(after & 0xffc0u, mine & 0xffc0u) << "MXCSR control " << std::hex << control;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      const std::size_t w = residue_words(batches[b].n);
      for (std::size_t i = 0; i < batches[b].k.size(); ++i) {
        const words got(residues[b].begin() + static_cast<std::ptrdiff_t>(i * w),
                        residues[b].begin() + static_cast<std::ptrdiff_t>((i + 1) * w));
        EXPECT_EQ(got, expected[b][i]) << "n=" << batches[b].n << " k=" << batches[b].k[i]
                                       << " MXCSR control " << std::hex << control;
        EXPECT_EQ(hits[b][i], is_two(expected[b][i]) ? 1 : 0) << "k=" << batches[b].k[i];
        EXPECT_EQ(lows[b][i], expected[b][i][0]) << "k=" << batches[b].k[i];
      }
    }
  }
}

}  // namespace
}  // namespace dmcheck
