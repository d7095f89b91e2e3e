// Checks of the engines against the GMP reference: the full --self-test, and the quick check
// every run makes of its engine before it reads the list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/outcome.hpp"
#include "engines/engine.hpp"
#include "engines/kernel.hpp"

namespace dmcheck {

// x = 2^(2^n) * R^-(2^n-1) mod q for R = 2^r_bits, q = 2*k*(2^n-1)+1, as residue_words(n)
// little-endian words (all zero for q = 1): what a Montgomery kernel must produce.
std::vector<std::uint64_t> montgomery_residue(std::uint32_t n, std::uint64_t k, unsigned r_bits);

struct engine_check {
  std::string engine;
  unsigned known_passed = 0;
  unsigned known_total = 0;
  unsigned random_passed = 0;
  unsigned random_total = 0;
  problem first_failure;  // nothing when everything passed
  bool passed() const { return !first_failure; }
};

// Checks a kernel (nullptr: the reference engine) on the published factors and their
// neighbours and, for a kernel, residue by residue on random terms at every width it serves
// (quick: a few exponents only).
engine_check check_engine(const char* name, const montgomery_kernel* kernel, bool quick);

// The search's own parts: the sieve against trial division on a random range at n = 61 (drawn
// by std::mt19937_64 from seed: k_begin = first draw >> 8, length 4000 + second draw % 1000),
// and the sieve with the fastest engine finding the published factors in small ranges around
// them.
struct search_check {
  unsigned ranges_passed = 0;
  unsigned ranges_total = 0;
  std::uint64_t sieve_k_begin = 0;  // the random range checked
  std::uint64_t sieve_k_checked = 0;
  problem first_failure;  // nothing when everything passed
  bool passed() const { return !first_failure; }
};
search_check check_search(std::uint64_t seed);

// The full self-test of every engine this CPU can run, and of the search; prints a table, the
// random range and its seed (the clock's unless one is given), and the verdict to out.
bool run_self_test(std::FILE* out, std::optional<std::uint64_t> seed);

// The quick check of the kernels a run with this engine may use: nothing when they pass.
problem quick_engine_check(engine_name engine);

}  // namespace dmcheck
