// The sieve's loops, portable, AVX2 and AVX-512, each against a plain loop written here from what
// the loop must do, on segments as long as a search's: paths that ranges short enough for trial
// division never reach (a hit list that fills up, a pattern read over thousands of words).
#include "sieve/sieve_kernels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sieve/sieve.hpp"

namespace dmcheck::sieve_detail {
namespace {

struct named_kernels {
  std::string name;
  const kernels* table;
};

// GCC's own reading of CPUID and XGETBV, not the program's: the AVX-512 loops' flags.
bool cpu_runs_avx512_loops() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

// GCC's reading of AVX2 (with the OS's YMM state): the AVX2 loops' flag.
bool cpu_runs_avx2_loops() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::vector<named_kernels> kernel_sets() {
  std::vector<named_kernels> sets{{"portable", &portable_kernels()}};
#if defined(__x86_64__)
  if (cpu_runs_avx2_loops()) sets.push_back({"avx2", &avx2_kernels()});
  if (cpu_runs_avx512_loops()) sets.push_back({"avx512", &avx512_kernels()});
#endif
  return sets;
}

// A search's sieve takes the AVX-512 loops wherever they run, IFMA or not (a Skylake-X too),
// else the AVX2 loops wherever those run (Zen 3, Haswell).
TEST(SieveKernels, SearchesUseTheWidestLoopsTheCpuRuns) {
#if defined(__x86_64__)
  const kernels* expected = cpu_runs_avx512_loops() ? &avx512_kernels()
                            : cpu_runs_avx2_loops() ? &avx2_kernels()
                                                    : &portable_kernels();
#else
  const kernels* expected = &portable_kernels();
#endif
  EXPECT_EQ(&fastest_kernels(), expected);
}

// The odd primes in [low, high) by trial division.
std::vector<std::uint32_t> primes_between(std::uint32_t low, std::uint32_t high) {
  std::vector<std::uint32_t> primes;
  for (std::uint32_t p = low | 1; p < high; p += 2) {
    bool prime = p > 2;
    for (std::uint32_t d = 3; d * d <= p && prime; d += 2) prime = p % d != 0;
    if (prime) primes.push_back(p);
  }
  return primes;
}

constexpr std::uint32_t segment = std::uint32_t{1} << 18;

// a^-1 mod p by Fermat's little theorem, p prime and not dividing a.
std::uint32_t inverse_mod(std::uint32_t a, std::uint32_t p) {
  std::uint64_t result = 1, base = a % p;
  for (std::uint32_t e = p - 2; e != 0; e >>= 1) {
    if (e & 1) result = result * base % p;
    base = base * base % p;
  }
  return static_cast<std::uint32_t>(result);
}

// The primes' tables as prime_table describes them, with random base roots.
struct table_columns {
  std::vector<std::uint32_t> prime, inverse, shoup, base_root;
  prime_table view() const {
    return {prime.data(), inverse.data(), shoup.data(), base_root.data()};
  }
};

table_columns make_table(const std::vector<std::uint32_t>& primes, std::mt19937_64& random) {
  table_columns t;
  t.prime = primes;
  for (const std::uint32_t p : primes) {
    const std::uint32_t u = inverse_mod(wheel_modulus, p);
    t.inverse.push_back(u);
    t.shoup.push_back(static_cast<std::uint32_t>((std::uint64_t{u} << 32) / p));
    t.base_root.push_back(static_cast<std::uint32_t>(random() % p));
  }
  return t;
}

// The first multiple of prime i in class c from the definition: base_root - c*u - adjust mod p.
std::uint32_t expected_offset(const table_columns& t, std::size_t i, std::uint32_t c,
                              std::uint32_t adjust) {
  const std::uint64_t p = t.prime[i];
  const std::uint64_t cu = std::uint64_t{c} * t.inverse[i] % p;
  return static_cast<std::uint32_t>((t.base_root[i] + 2 * p - cu - adjust) % p);
}

// Primes from len to 2^20 around the 16*len where strike_once stops packing hits; ranges that
// start and end inside the table, on both sides of that bound (a prime just past the end of
// the dense part has its multiple inside one time in 16), and classes up to the largest.
TEST(SieveKernels, OffsetsAndStrikeOnceFollowTheFirstMultipleFormula) {
  constexpr std::uint32_t len = 4096 + 77;
  std::mt19937_64 random(3);
  const table_columns t = make_table(primes_between(len, 1 << 20), random);
  const auto first_at_least = [&](std::uint64_t p) {
    std::size_t i = 0;
    while (t.prime[i] < p) ++i;
    return i;
  };
  const std::size_t all = t.prime.size();
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {5, all - 3}, {5, first_at_least(8 * len)}, {first_at_least(20 * len), all - 3}};
  const std::size_t words = len / 64 + 1;
  for (const auto& set : kernel_sets()) {
    for (const auto& [begin, end] : ranges) {
      for (const std::uint32_t c : {0u, 1u, 2311u, wheel_modulus - 1}) {
        for (const std::uint32_t adjust : {0u, 1u}) {
          std::vector<std::uint32_t> offset(t.prime.size(), 0), expected(t.prime.size(), 0);
          std::vector<std::uint64_t> bits(words), expected_bits(words);
          for (auto& w : bits) w = random() | random();
          expected_bits = bits;
          for (std::size_t i = begin; i < end; ++i) {
            expected[i] = expected_offset(t, i, c, adjust);
            if (expected[i] < len) {
              expected_bits[expected[i] / 64] &= ~(std::uint64_t{1} << (expected[i] % 64));
            }
          }
          set.table->offsets(t.view(), begin, end, c, adjust, offset.data());
          EXPECT_TRUE(offset == expected) << set.name << " primes " << begin << ".." << end << " c "
                                          << c << " adjust " << adjust;
          set.table->strike_once(t.view(), begin, end, c, adjust, len, bits.data());
          EXPECT_TRUE(bits == expected_bits) << set.name << " primes " << begin << ".." << end
                                             << " c " << c << " adjust " << adjust;
        }
      }
    }
  }
}

// Groups of classes as the sieve forms them (ascending residues, the adjust dropping from 1
// to 0 once, lengths below every prime) and some it never forms: one class, the most a group
// may hold, gaps between residues above and below the ones stepped from a table, the adjust
// 1 throughout, 0 throughout or dropping inside. Primes from 2^16 to 2^20, ranges that leave
// partial blocks, lists that already hold entries; against the first-multiple formula.
TEST(SieveKernels, CollectHitsListsEachClassesMultiplesBelowItsLength) {
  std::mt19937_64 random(5);
  const table_columns t = make_table(primes_between(1 << 16, 1 << 20), random);
  const std::size_t all = t.prime.size();
  struct group_case {
    std::vector<std::uint32_t> residue;
    std::size_t adjust_until;  // classes before it have adjust 1
  };
  std::vector<group_case> groups{
      {{2311}, 1}, {{0, 1, 4, 5, 8, 9, 12, 13}, 3}, {{100, 117, 118, 150, 4619}, 0}};
  group_case widest{{}, 40};
  for (std::uint32_t c = 7; widest.residue.size() < max_group_classes; c += 1 + random() % 9) {
    widest.residue.push_back(c);
  }
  groups.push_back(widest);
  const std::pair<std::size_t, std::size_t> ranges[] = {{0, all}, {3, 3 + 31}, {17, all - 5}};
  for (const auto& set : kernel_sets()) {
    for (const auto& gc : groups) {
      const std::size_t count = gc.residue.size();
      std::vector<std::uint32_t> adjust(count), length(count);
      for (std::size_t g = 0; g < count; ++g) {
        adjust[g] = g < gc.adjust_until ? 1 : 0;
        length[g] = static_cast<std::uint32_t>(1 + random() % (1 << 16));
      }
      const class_group group{count, gc.residue.data(), adjust.data(), length.data()};
      for (const auto& [begin, end] : ranges) {
        std::vector<std::vector<std::uint32_t>> lists(count), expected(count);
        std::vector<std::uint32_t*> hits(count);
        std::vector<std::size_t> counts(count);
        for (std::size_t g = 0; g < count; ++g) {
          const std::size_t held = random() % 3;  // entries already there, kept as they are
          for (std::size_t e = 0; e < held; ++e)
            expected[g].push_back(static_cast<std::uint32_t>(random()));
          lists[g] = expected[g];
          lists[g].resize(held + (end - begin) + 32);
          hits[g] = lists[g].data();
          counts[g] = held;
          for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t o = expected_offset(t, i, gc.residue[g], adjust[g]);
            if (o < length[g]) expected[g].push_back(o);
          }
        }
        set.table->collect_hits(t.view(), begin, end, group, hits.data(), counts.data());
        for (std::size_t g = 0; g < count; ++g) {
          lists[g].resize(counts[g]);
          EXPECT_TRUE(lists[g] == expected[g])
              << set.name << " class " << gc.residue[g] << " of a group of " << count << ", primes "
              << begin << ".." << end << ": " << counts[g] << " hits, " << expected[g].size()
              << " expected";
        }
      }
    }
  }
}

// Primes from 2^11 to 2^20 on a full segment: up to 128 multiples each, far more than the
// hit list holds, then the offsets carried into a second, shorter segment.
TEST(SieveKernels, StrikeStoredClearsEveryMultipleAndCarriesTheOffsets) {
  const std::vector<std::uint32_t> primes = primes_between(1 << 11, 1 << 20);
  std::mt19937_64 random(42);
  for (const auto& set : kernel_sets()) {
    std::vector<std::uint32_t> offset(primes.size()), expected_offset(primes.size());
    for (std::size_t i = 0; i < primes.size(); ++i) {
      offset[i] = expected_offset[i] = static_cast<std::uint32_t>(random() % primes[i]);
    }
    for (const std::uint32_t len : {segment, segment - 777}) {
      const std::size_t words = len / 64 + 1;
      std::vector<std::uint64_t> bits(words + 1, ~std::uint64_t{0}), expected(words + 1);
      // The bits from len on are zero, and there is a spare word, as in the sieve.
      if (len % 64 != 0) bits[len / 64] = (std::uint64_t{1} << (len % 64)) - 1;
      for (std::size_t w = (len + 63) / 64; w <= words; ++w) bits[w] = 0;
      expected = bits;
      for (std::size_t i = 0; i < primes.size(); ++i) {
        std::uint64_t o = expected_offset[i];
        for (; o < len; o += primes[i]) expected[o / 64] &= ~(std::uint64_t{1} << (o % 64));
        expected_offset[i] = static_cast<std::uint32_t>(o - len);
      }
      set.table->strike_stored(primes.data(), 0, primes.size(), len, offset.data(), bits.data());
      EXPECT_TRUE(bits == expected) << set.name << " len " << len;
      EXPECT_TRUE(offset == expected_offset) << set.name << " len " << len;
    }
  }
}

// Periods from 512 bits to 2^19, starts anywhere below them, bitmaps of one word to a full
// segment and of lengths that leave a partial vector.
TEST(SieveKernels, ClearPatternReadsThePatternRepeatingFromItsStart) {
  std::mt19937_64 random(7);
  for (const auto& set : kernel_sets()) {
    for (const std::uint32_t period : {512u, 533u, 4199u, 96577u, 347981u, 524287u}) {
      const std::size_t pattern_words = period / 64 + pattern_read_words + 2;
      std::vector<std::uint64_t> pattern(pattern_words);
      std::vector<bool> periodic(period);
      for (std::uint32_t i = 0; i < period; ++i) periodic[i] = random() % 3 == 0;
      for (std::size_t bit = 0; bit < 64 * pattern_words; ++bit) {
        if (periodic[bit % period]) pattern[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
      for (const std::uint32_t words : {1u, 7u, 9u, 4096u, 4093u}) {
        const auto start = static_cast<std::uint32_t>(random() % period);
        std::vector<std::uint64_t> bits(words), expected(words);
        for (auto& w : bits) w = random();
        expected = bits;
        for (std::uint64_t bit = 0; bit < 64 * std::uint64_t{words}; ++bit) {
          if (periodic[(start + bit) % period])
            expected[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
        }
        set.table->clear_pattern(pattern.data(), period, start, words, bits.data());
        EXPECT_TRUE(bits == expected)
            << set.name << " period " << period << " start " << start << " words " << words;
      }
    }
  }
}

TEST(SieveKernels, ExtractWritesTheKOfEverySetBitInOrder) {
  std::mt19937_64 random(11);
  for (const auto& set : kernel_sets()) {
    for (const std::uint32_t words : {1u, 3u, 64u}) {
      for (const std::uint64_t density : {0u, 1u, 5u, 64u}) {  // bits set per 64, about
        std::vector<std::uint64_t> bits(words);
        for (auto& w : bits) {
          for (int b = 0; b < 64; ++b) {
            if (density == 64 || random() % 64 < density) w |= std::uint64_t{1} << b;
          }
        }
        // Near 2^64, where the lanes past the last set bit wrap.
        const std::uint64_t first_k = UINT64_MAX - std::uint64_t{wheel_modulus} * 64 * words;
        std::vector<std::uint64_t> expected;
        for (std::uint32_t b = 0; b < 64 * words; ++b) {
          if ((bits[b / 64] >> (b % 64)) & 1)
            expected.push_back(first_k + std::uint64_t{wheel_modulus} * b);
        }
        std::vector<std::uint64_t> out(64 * words, 0);
        const std::size_t count = set.table->extract(bits.data(), words, first_k, out.data());
        out.resize(count);
        EXPECT_EQ(out, expected) << set.name << " words " << words << " density " << density;
      }
    }
  }
}

}  // namespace
}  // namespace dmcheck::sieve_detail
