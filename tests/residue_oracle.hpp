// The GMP oracle for the Montgomery kernels: the exact residue each kernel must produce.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "engines/divisor_test.hpp"
#include "engines/kernel.hpp"
#include "modes/self_test.hpp"

namespace dmcheck::testing {

// x = 2^(2^n) * R^-(2^n-1) mod q with R = 2^r_bits and q = 2*k*(2^n-1)+1, as
// residue_words(n) little-endian 64-bit words.
inline std::vector<std::uint64_t> montgomery_residue(std::uint32_t n, std::uint64_t k,
                                                     unsigned r_bits) {
  return dmcheck::montgomery_residue(n, k, r_bits);
}

// The exponents one Montgomery width of a kernel serves, read from the kernel itself.
struct width {
  unsigned bits;
  std::uint32_t lo, hi;
};

inline std::vector<width> widths_of(const montgomery_kernel& kernel) {
  std::vector<width> out;
  for (std::uint32_t n = 1; n <= kernel.max_exponent; ++n) {
    const unsigned bits = kernel.montgomery_bits(n);
    if (out.empty() || out.back().bits != bits) {
      out.push_back({bits, n, n});
    } else {
      out.back().hi = n;
    }
  }
  return out;
}

// montgomery_residue_low_word for each k at width b, over a few threads: at n = 1285 one term
// takes milliseconds.
inline std::vector<std::uint64_t> reference_low_words(std::uint32_t n,
                                                      const std::vector<std::uint64_t>& ks,
                                                      unsigned b) {
  std::vector<std::uint64_t> out(ks.size());
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t i = t; i < ks.size(); i += threads) {
        out[i] = montgomery_residue_low_word(n, ks[i], b);
      }
    });
  }
  for (auto& thread : pool) thread.join();
  return out;
}

// Exponents 2 to 700 in steps, with every width boundary of the kernel (the first two and last
// two n of each width) up to its largest exponent.
inline std::vector<std::uint32_t> low_word_exponents(const montgomery_kernel& kernel) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = 2; n <= std::min<std::uint32_t>(700, kernel.max_exponent); n += 23) {
    out.push_back(n);
  }
  for (const width& wd : widths_of(kernel)) {
    for (std::uint32_t n : {wd.lo, wd.lo + 1, wd.hi - 1, wd.hi}) {
      if (n >= 2 && n <= kernel.max_exponent) out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Runs candidates on ks with and without low words: every low word must be the reference's at
// the kernel's width, the hit bytes must be those of the run without, and nothing may be
// written past the batch.
inline void expect_low_words_match_reference(const char* name, const montgomery_kernel& kernel,
                                             std::uint32_t n,
                                             const std::vector<std::uint64_t>& ks) {
  const std::vector<std::uint64_t> want = reference_low_words(n, ks, kernel.montgomery_bits(n));
  constexpr std::uint64_t kPoison = 0x5a5a5a5a5a5a5a5aULL;
  constexpr std::uint8_t kPoisonHit = 0xa5;
  std::vector<std::uint64_t> low(ks.size() + 1, kPoison);
  std::vector<std::uint8_t> hit(ks.size() + 1, kPoisonHit), plain_hit(ks.size(), kPoisonHit);
  kernel.candidates(n, ks.data(), ks.size(), hit.data(), low.data());
  kernel.candidates(n, ks.data(), ks.size(), plain_hit.data());
  int mismatches = 0;
  for (std::size_t i = 0; i < ks.size(); ++i) {
    if (low[i] != want[i] || hit[i] != plain_hit[i]) {
      if (++mismatches <= 5) {
        ADD_FAILURE() << name << " n=" << n << " k=" << ks[i] << " slot " << i << " of "
                      << ks.size() << ": low word " << low[i] << " want " << want[i] << ", hit "
                      << int{hit[i]} << " without low words " << int{plain_hit[i]};
      }
    }
  }
  EXPECT_EQ(low[ks.size()], kPoison) << name << " n=" << n << ": low word past the batch";
  EXPECT_EQ(hit[ks.size()], kPoisonHit) << name << " n=" << n << ": hit past the batch";
}

// Multipliers for one low-word batch of `count` terms: first the edge values (k = 0, every
// class mod 4, around 2^32 and 2^63, up to 2^64-1), then random ones of any bit length.
// Multipliers for one batch of `count` terms, in random order: the edge values that fit (k = 0,
// every class mod 4, around 2^32 and 2^63, up to 2^64-1), the rest random of any bit length.
inline std::vector<std::uint64_t> low_word_multipliers(std::mt19937_64& rng, std::size_t count) {
  const std::uint64_t edges[] = {0,           1,           2,          3,         4,    5,
                                 0xffffffffu, 0x100000001, 1ULL << 63, ~0ULL - 1, ~0ULL};
  std::vector<std::uint64_t> ks;
  for (std::size_t i = 0; i < count; ++i) {
    ks.push_back(i < std::size(edges) ? edges[i] : rng() >> (rng() % 64));
  }
  std::shuffle(ks.begin(), ks.end(), rng);
  return ks;
}

// Every exponent of low_word_exponents with batch sizes that leave partial groups and
// registers (up to 41 terms, past the IFMA kernel's widest group of 32), and the known factors
// n = 13, k = 20644229 and n = 31, k = 68745 (low word 2) among them.
inline void expect_kernel_low_words_match_reference(const char* name,
                                                    const montgomery_kernel& kernel) {
  std::mt19937_64 rng(0x10e0 + kernel.max_exponent);
  const std::size_t sizes[] = {1, 3, 7, 9, 13, 17, 23, 33, 41};
  std::size_t next_size = 0;
  for (std::uint32_t n : low_word_exponents(kernel)) {
    // The widest exponents cost the reference milliseconds a term.
    const std::size_t count = n > 700 ? 9 : sizes[next_size++ % std::size(sizes)];
    expect_low_words_match_reference(name, kernel, n, low_word_multipliers(rng, count));
  }
  for (const auto& [n, factor] : {std::pair<std::uint32_t, std::uint64_t>{13, 20644229},
                                  std::pair<std::uint32_t, std::uint64_t>{31, 68745}}) {
    std::vector<std::uint64_t> ks = low_word_multipliers(rng, 19);
    ks[11] = factor;
    ASSERT_EQ(montgomery_residue_low_word(n, factor, kernel.montgomery_bits(n)), 2u);
    expect_low_words_match_reference(name, kernel, n, ks);
  }
}

}  // namespace dmcheck::testing
