#include "modes/self_test.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "run_binary.hpp"
#include "text_shape.hpp"

namespace dmcheck {
namespace {

// Every engine this CPU runs passes its own check.
TEST(SelfTest, EveryRunnableEnginePasses) {
  for (engine_name engine : engines_runnable_here()) {
    const montgomery_kernel* kernel =
        engine == engine_name::reference ? nullptr : select_kernel(engine, 2);
    const engine_check check = check_engine(to_string(engine), kernel, true);
    EXPECT_TRUE(check.passed()) << check.engine << ": " << check.first_failure.value_or("");
    EXPECT_EQ(check.known_passed, check.known_total);
    EXPECT_GT(check.known_total, 0u);
  }
}

// The search's part of the self-test: published factors in their ranges, and the sieve on a
// random range against trial division.
TEST(SelfTest, SearchPasses) {
  const std::uint64_t seed = std::random_device{}();
  const search_check check = check_search(seed);
  EXPECT_TRUE(check.passed()) << check.first_failure.value_or("") << " (seed " << seed << ")";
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
  EXPECT_NE(missed.first_failure.value_or("").find("missed the factor 2*68745*(2^31-1)+1"),
            std::string::npos)
      << missed.first_failure.value_or("");
  const auto leaked = check_engine("leaky", &leaky, false);
  EXPECT_FALSE(leaked.passed());
  EXPECT_LT(leaked.random_passed, leaked.random_total);
}

// The line that names the random range, as the definition draws it from the seed: the
// first draw of std::mt19937_64 shifted right by 8, a length of 4000 plus the second % 1000.
std::string sieve_range_line(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::uint64_t k_begin = random() >> 8;
  const std::uint64_t k_end = k_begin + 4000 + random() % 1000;
  const std::string s = std::to_string(seed);
  return "sieve range: k in [" + std::to_string(k_begin) + ", " + std::to_string(k_end) +
         ") at n = 61, seed " + s + " (--seed " + s + " repeats it)\n";
}

// A self-test names the seed of its random range; given back, the seed repeats the whole
// output, and a seed given is the one drawn from.
TEST(SelfTestSeed, NamedSeedRepeatsTheRun) {
  testing::scratch_dir dir;
  const auto first = testing::run_in(dir.path(), DMCHECK_BINARY, {"--self-test"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::vector<std::string> seed;
  ASSERT_TRUE(testing::has_line_shaped(first.out, "sieve range: {line}, seed {n} ({line}", &seed))
      << first.out;
  const std::uint64_t clock_seed = std::stoull(seed[1]);
  EXPECT_NE(first.out.find(sieve_range_line(clock_seed)), std::string::npos) << first.out;
  for (const std::uint64_t given :
       {clock_seed, std::uint64_t{42}, std::uint64_t{18446744073709551615u}}) {
    SCOPED_TRACE(given);
    const auto again = testing::run_in(dir.path(), DMCHECK_BINARY,
                                       {"--self-test", "--seed", std::to_string(given)});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    const std::string range = sieve_range_line(given);
    EXPECT_TRUE(again.out.ends_with(range + "self-test passed\n")) << again.out;
    // The table above it is that of the run without a seed, the sieve's row apart.
    const auto table = [](std::string out) {
      // "sieve N k" and "sieve range: ..." to the end of its line, each time.
      for (std::size_t at = out.find("sieve "); at != std::string::npos;
           at = out.find("sieve ", at)) {
        const std::size_t digits = at + 6;
        const std::size_t end = std::min(out.find_first_not_of("0123456789", digits), out.size());
        if (end > digits && out.compare(end, 2, " k") == 0) {
          out.erase(at, end + 2 - at);
        } else if (out.compare(at, 13, "sieve range: ") == 0) {
          out.erase(at, std::min(out.find('\n', at), out.size()) - at);
        } else {
          ++at;
        }
      }
      return out;
    };
    EXPECT_EQ(table(again.out), table(first.out));
    if (given == clock_seed) {
      EXPECT_EQ(again.out, first.out);
    }
  }
}

struct seed_refusal {
  std::vector<std::string> args;
  std::string err;
};

TEST(SelfTestSeed, RefusedWithoutTheSelfTestOrANumber) {
  testing::scratch_dir dir;
  const std::vector<seed_refusal> cases{
      {{"--seed", "42", "list.txt"},
       "dmcheck: option '--seed' is the self-test's: it needs --self-test\n"},
      {{"search", "31", "1", "100", "--seed=1"},
       "dmcheck: option '--seed' is the self-test's: it needs --self-test\n"},
      {{"--self-test", "--seed", "4x"}, "dmcheck: invalid seed '4x' (a whole number below 2^64)\n"},
      {{"--self-test", "--seed=-1"}, "dmcheck: invalid seed '-1' (a whole number below 2^64)\n"},
      {{"--self-test", "--seed", "18446744073709551616"},
       "dmcheck: invalid seed '18446744073709551616' (a whole number below 2^64)\n"},
      {{"--self-test", "--seed"}, "dmcheck: option '--seed' needs a value\n"},
  };
  for (const seed_refusal& c : cases) {
    const auto result = testing::run_in(dir.path(), DMCHECK_BINARY, c.args);
    EXPECT_EQ(result.status, 2) << c.args[0];
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace dmcheck
