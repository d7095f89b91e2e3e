// The preconditions checked in Debug and sanitizer builds (common/contract.hpp) stop the
// program, naming the broken condition, where breaking them would give a silent wrong answer:
// each kernel called past the exponents it serves, the scalar kernels' loops handed a tail
// that is no group of theirs, and the sieve given a reversed range or more classes in a group
// than its loops hold. Compiled only where the checks are on.
#include "common/contract.hpp"

#if DMCHECK_CONTRACTS_ON
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engines/kernel.hpp"
#include "engines/scalar_batches.hpp"
#include "sieve/sieve.hpp"
#include "sieve/sieve_kernels.hpp"

namespace dmcheck {
namespace {

struct named_kernel {
  std::string name;
  const montgomery_kernel* kernel;
};

// GCC's reading of the CPU, not the program's.
std::vector<named_kernel> kernels_this_cpu_runs() {
  std::vector<named_kernel> kernels{{"portable scalar", &scalar_portable_kernel()}};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx")) {
    kernels.push_back({"mulx scalar", &scalar_mulx_kernel()});
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512ifma")) {
    kernels.push_back({"ifma", &ifma_kernel()});
  }
#endif
  return kernels;
}

constexpr const char* exponent_contract = "precondition failed: n >= 1 && n <= kMaxExponent";

TEST(ContractDeathTest, KernelsStopOutsideTheirExponents) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::uint64_t> k{1, 2, 3};
  std::vector<std::uint64_t> residues(k.size() * residue_words(4096));
  std::vector<std::uint8_t> hit(k.size());
  for (const named_kernel& named : kernels_this_cpu_runs()) {
    const montgomery_kernel& kernel = *named.kernel;
    for (const std::uint32_t n : {0u, kernel.max_exponent + 1, 4095u}) {
      if (n != 0 && n <= kernel.max_exponent) continue;
      SCOPED_TRACE(named.name + ", n = " + std::to_string(n));
      EXPECT_DEATH(kernel.residues(n, k.data(), k.size(), residues.data()), exponent_contract);
      EXPECT_DEATH(kernel.candidates(n, k.data(), k.size(), hit.data()), exponent_contract);
    }
  }
}

// A kernel for the scalar loops whose groups only count the terms they are handed.
struct counting_kernel {
  static constexpr unsigned interleave(unsigned) { return 4; }
  template <unsigned L, unsigned T>
  static void group(std::uint32_t, const std::uint64_t*, const std::uint64_t (*)[L],
                    const std::uint64_t*, std::size_t, std::size_t& terms) {
    terms += T;
  }
};

TEST(ContractDeathTest, ScalarLoopsStopOnATailThatIsNoGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::uint64_t> k(8, 1), mu(8, 1);
  const std::uint64_t q[8][2] = {};
  std::size_t terms = 0;
  for (const std::size_t rest : {0u, 4u, 7u}) {
    SCOPED_TRACE("rest = " + std::to_string(rest));
    EXPECT_DEATH((scalar_detail::run_tail<counting_kernel, 2, 3>(61, k.data(), q, mu.data(), 0,
                                                                 rest, terms)),
                 "precondition failed: rest >= 1 && rest <= T");
  }
  // A tail of two terms: one group of two.
  scalar_detail::run_tail<counting_kernel, 2, 3>(61, k.data(), q, mu.data(), 0, 2, terms);
  EXPECT_EQ(terms, 2u);
}

TEST(ContractDeathTest, SieveStopsOnAReversedRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const sieve_plan plan(61, 1000);
  segment_sieve sieve(plan);
  const auto emit = [](const std::uint64_t*, std::size_t) { return true; };
  EXPECT_DEATH(sieve.sieve(1000, 999, emit), "precondition failed: k_begin <= k_end");
  EXPECT_DEATH(sieve.sieve(UINT64_MAX - 100, two_to_64 + 5, emit), "k_end <= two_to_64");
}

TEST(ContractDeathTest, SieveLoopsStopOnAGroupLargerThanTheyHold) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using namespace sieve_detail;
  std::vector<const kernels*> sets{&portable_kernels()};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) {
    sets.push_back(&avx512_kernels());
  }
#endif
  constexpr std::size_t classes = max_group_classes + 1;
  const std::vector<std::uint32_t> prime(32, 13), zero(32, 0), length(classes, 100);
  const std::vector<std::uint32_t> residue(classes, 1), adjust(classes, 0);
  const prime_table table{prime.data(), zero.data(), zero.data(), zero.data()};
  const class_group group{classes, residue.data(), adjust.data(), length.data()};
  std::vector<std::vector<std::uint32_t>> lists(classes, std::vector<std::uint32_t>(64));
  std::vector<std::uint32_t*> hits;
  for (auto& list : lists) hits.push_back(list.data());
  std::vector<std::size_t> count(classes);
  for (const kernels* set : sets) {
    EXPECT_DEATH(set->collect_hits(table, 0, 32, group, hits.data(), count.data()),
                 "precondition failed: begin <= end && group.count <= max_group_classes");
  }
}

}  // namespace
}  // namespace dmcheck
#endif
