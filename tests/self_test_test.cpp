#include "modes/self_test.hpp"

#include <gtest/gtest.h>

namespace dmcheck {
namespace {

// Every engine this CPU runs passes its own check.
TEST(SelfTest, EveryRunnableEnginePasses) {
  for (engine_name engine : engines_runnable_here()) {
    const montgomery_kernel* kernel =
        engine == engine_name::reference ? nullptr : select_kernel(engine, 2);
    const engine_check check = check_engine(to_string(engine), kernel, true);
    EXPECT_TRUE(check.passed()) << check.engine << ": " << check.first_failure;
    EXPECT_EQ(check.known_passed, check.known_total);
    EXPECT_GT(check.known_total, 0u);
  }
}

// The search's part of the self-test: published factors in their ranges, and the sieve on a
// random range against trial division.
TEST(SelfTest, SearchPasses) {
  const search_check check = check_search();
  EXPECT_TRUE(check.passed()) << check.first_failure;
  EXPECT_EQ(check.ranges_passed, check.ranges_total);
  EXPECT_GT(check.ranges_total, 0u);
  EXPECT_GT(check.sieve_k_checked, 0u);
}

// The oracle itself, on values worked out by hand: q = 7 (n = 2, k = 1) and R = 2^192:
// 2^192 = 2 (mod 7), so x = 2^4 * 2^-3 = 2; q = 1 (k = 0) gives 0.
TEST(SelfTest, ResidueOracleOnHandWorkedValues) {
  EXPECT_EQ(montgomery_residue(2, 1, 192), (std::vector<std::uint64_t>{2, 0}));
  EXPECT_EQ(montgomery_residue(2, 0, 192), (std::vector<std::uint64_t>{0, 0}));
  // q = 13 (k = 2): 2^192 = 2^(12*16) = 1 (mod 13), so x = 2^4 = 3 (mod 13).
  EXPECT_EQ(montgomery_residue(2, 2, 192), (std::vector<std::uint64_t>{3, 0}));
}

// Kernels that are wrong in different ways are caught: the check must be able to fail.
std::uint32_t broken_max = 127;
unsigned bits_192(std::uint32_t) {
  return 192;
}

// Right residues, except that the term k = 68745 (a factor at n = 31) is never a hit.
void honest_residues(std::uint32_t n, const std::uint64_t* k, std::size_t count,
                     std::uint64_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto words = montgomery_residue(n, k[i], 192);
    std::copy(words.begin(), words.end(), out + i * residue_words(n));
  }
}
void hits_from_residues(std::uint32_t n, const std::uint64_t* k, std::size_t count,
                        std::uint8_t* hit, std::uint64_t* low_words) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto words = montgomery_residue(n, k[i], 192);
    hit[i] = words[0] == 2 &&
             std::all_of(words.begin() + 1, words.end(), [](std::uint64_t w) { return w == 0; });
    if (low_words != nullptr) low_words[i] = words[0];
  }
}
void misses_one_factor(std::uint32_t n, const std::uint64_t* k, std::size_t count,
                       std::uint8_t* hit, std::uint64_t* low_words) {
  hits_from_residues(n, k, count, hit, low_words);
  for (std::size_t i = 0; i < count; ++i) {
    if (n == 31 && k[i] == 68745) hit[i] = 0;
  }
}
// Residues whose top word leaks from the neighbouring lane.
void leaky_residues(std::uint32_t n, const std::uint64_t* k, std::size_t count,
                    std::uint64_t* out) {
  honest_residues(n, k, count, out);
  const std::size_t words = residue_words(n);
  for (std::size_t i = 1; i < count; ++i) out[i * words] ^= out[(i - 1) * words] & 4;
}

TEST(SelfTest, CatchesBrokenKernels) {
  const montgomery_kernel honest{"honest", broken_max, bits_192, honest_residues,
                                 hits_from_residues};
  const montgomery_kernel missing{"missing", broken_max, bits_192, honest_residues,
                                  misses_one_factor};
  const montgomery_kernel leaky{"leaky", broken_max, bits_192, leaky_residues, hits_from_residues};
  EXPECT_TRUE(check_engine("honest", &honest, true).passed());
  const auto missed = check_engine("missing", &missing, true);
  EXPECT_FALSE(missed.passed());
  EXPECT_NE(missed.first_failure.find("missed the factor 2*68745*(2^31-1)+1"), std::string::npos)
      << missed.first_failure;
  const auto leaked = check_engine("leaky", &leaky, false);
  EXPECT_FALSE(leaked.passed());
  EXPECT_LT(leaked.random_passed, leaked.random_total);
}

}  // namespace
}  // namespace dmcheck
