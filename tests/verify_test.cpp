// dmcheck verify against records made here from the definition, without the search: the
// candidates of a range from the sieve (tested against trial division in sieve_test.cpp),
// x of each from montgomery_residue_low_word, the witnesses chosen with is_witness.
#include "modes/verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/divisor_test.hpp"
#include "records/result_record.hpp"
#include "records/witness.hpp"
#include "run_binary.hpp"
#include "sieve/sieve.hpp"
#include "sieve/survivor_check.hpp"

namespace dmcheck {
namespace {

std::vector<std::uint64_t> candidates_of(std::uint32_t n, std::uint64_t k_begin, k_bound k_end,
                                         std::uint64_t limit) {
  sieve_plan plan(n, limit);
  segment_sieve sieve(plan);
  std::vector<std::uint64_t> ks;
  sieve.sieve(k_begin, k_end, [&ks](const std::uint64_t* k, std::size_t count) {
    ks.insert(ks.end(), k, k + count);
    return true;
  });
  std::sort(ks.begin(), ks.end());
  return ks;
}

// The engines' Montgomery widths, from their kernels' limb counts: scalar 64-bit limbs, IFMA
// 52-bit limbs (at least 3), the reference engine none (from n = 7 on).
struct engine_width {
  const char* engine;
  unsigned bits;
};

// The selection of witnesses from the definition: the splitmix64 finaliser of x64 ^ key below
// 2^(64-w).
bool selected(std::uint64_t x64, unsigned w, std::uint64_t key) {
  std::uint64_t z = x64 ^ key;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  return w == 0 || (w == 64 ? z == 0 : z >> (64 - w) == 0);
}

// An honest record of [k_begin, k_end) by the engine: every candidate's x computed at its
// Montgomery width, its witnesses (under the user's key, the first 8 bytes of SHA-256 of the
// name, given here), and the factors, each confirmed by GMP where the low word of x at width 0
// is 2.
result_record honest_record(std::uint32_t n, std::uint64_t k_begin, k_bound k_end,
                            std::uint64_t limit, engine_width engine, const char* user = "",
                            std::uint64_t key = 0) {
  result_record r;
  r.n = n;
  r.k_begin = k_begin;
  r.k_end = k_end;
  r.sieve_limit = limit;
  r.program = "verify_test";
  r.engine = engine.engine;
  r.names.user = user;
  r.has_witnesses = true;
  r.montgomery_bits = engine.bits;
  r.witness_bits = witness_bits_for(k_end - k_begin);
  r.user_keyed = *user != '\0';
  divisor_test gmp;
  gmp.setup(n);
  for (std::uint64_t k : candidates_of(n, k_begin, k_end, limit)) {
    ++r.candidates;
    const std::uint64_t x = montgomery_residue_low_word(n, k, engine.bits);
    if (selected(x, r.witness_bits, key)) r.witnesses.push_back({k, x});
    if (montgomery_residue_low_word(n, k, 0) == 2 && gmp.divides(k)) r.factors.push_back(k);
  }
  return r;
}

record_verdict verify_one(const result_record& r) {
  record_verifier verifier;
  // Through the record's text, as verify reads it.
  std::string reason;
  std::string line = record_line(r);
  line.pop_back();
  const auto read = parse_result_record(line, reason);
  EXPECT_TRUE(read.has_value()) << reason;
  return verifier.check(*read);
}

struct honest_case {
  std::uint32_t n;
  std::uint64_t k_begin;
  std::uint64_t length;
  std::uint64_t limit;
  engine_width engine;
};

class HonestRecord : public ::testing::TestWithParam<honest_case> {};

TEST_P(HonestRecord, Verifies) {
  const honest_case c = GetParam();
  const result_record r =
      honest_record(c.n, c.k_begin, k_bound{c.k_begin} + c.length, c.limit, c.engine);
  ASSERT_FALSE(r.witnesses.empty());
  const record_verdict verdict = verify_one(r);
  EXPECT_TRUE(verdict.verified) << verdict.failure;
  EXPECT_GE(verdict.probability, witness_count_threshold);
}

INSTANTIATE_TEST_SUITE_P(Exponents, HonestRecord,
                         ::testing::Values(
                             // k = 0 and q below the limit (prime terms that the sieve keeps),
                             // every candidate a witness (w = 0).
                             honest_case{13, 0, 3000, 1 << 14, {"reference", 0}},
                             honest_case{17, 0, 5000, 1 << 21, {"scalar", 128}},
                             // 20644229 gives a factor of MM(13).
                             honest_case{13, 20640000, 1 << 14, 1 << 14, {"ifma", 156}},
                             honest_case{31, 123456789, 1 << 16, 1 << 17, {"scalar", 128}},
                             honest_case{61, 1000000000000, 1 << 18, 1 << 14, {"ifma", 156}},
                             honest_case{61, 7, 100000, 1 << 21, {"reference", 0}},
                             honest_case{127, 999999, 1 << 15, 1 << 21, {"scalar", 192}},
                             honest_case{521, 12345, 3000, 1 << 14, {"ifma", 52 * 12}},
                             honest_case{5, 100000000, 100000, 1 << 14, {"reference", 128}},
                             // A range that ends at 2^64.
                             honest_case{
                                 61, ~std::uint64_t{0} - 40000, 40001, 1 << 14, {"scalar", 128}}));

TEST(HonestRecord, FactorOfMM13IsKeptAndConfirmed) {
  const result_record r =
      honest_record(13, 20640000, k_bound{20640000} + (1 << 14), 1 << 14, {"scalar", 128});
  EXPECT_EQ(r.factors, std::vector<std::uint64_t>{20644229});
}

// Each dishonest change of an honest record, and the words its failure must hold.
struct dishonest_case {
  const char* name;
  void (*change)(result_record&);
  const char* reason;
};

class DishonestRecord : public ::testing::TestWithParam<dishonest_case> {};

TEST_P(DishonestRecord, FailsForItsReason) {
  // w = 5: about 470 witnesses of 15000 candidates.
  static const result_record honest = honest_record(
      61, 1000000000000, k_bound{1000000000000} + (1 << 18), 1 << 14, {"scalar", 128});
  ASSERT_GT(honest.witnesses.size(), 300u);
  ASSERT_TRUE(verify_one(honest).verified);
  result_record r = honest;
  GetParam().change(r);
  const record_verdict verdict = verify_one(r);
  EXPECT_FALSE(verdict.verified);
  EXPECT_NE(verdict.failure.find(GetParam().reason), std::string::npos) << verdict.failure;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, DishonestRecord,
    ::testing::Values(
        dishonest_case{"HalfTheWitnessesDropped",
                       [](result_record& r) {
                         std::vector<witness> kept;
                         for (std::size_t i = 0; i < r.witnesses.size(); i += 2) {
                           kept.push_back(r.witnesses[i]);
                         }
                         r.witnesses = kept;
                       },
                       "witnesses, expected"},
        dishonest_case{"WitnessesAndCountHalved",
                       [](result_record& r) {
                         r.witnesses.resize(r.witnesses.size() / 2);
                         r.candidates /= 2;
                       },
                       "candidates, the sieve leaves"},
        dishonest_case{"ChangedX", [](result_record& r) { r.witnesses[7].x64 ^= 1u << 20; },
                       "is not "},
        dishonest_case{"SievedOutKAdded",
                       [](result_record& r) {
                         // q of k = r.k_begin + 3 (3 mod 4) has a factor 3 or is 7 mod 8.
                         const std::uint64_t k = r.k_begin + 2;  // 2 mod 4
                         const witness fake{k, montgomery_residue_low_word(r.n, k, 128)};
                         r.witnesses.insert(r.witnesses.begin(), fake);
                       },
                       "is not a candidate: the sieve to 16384 removes it"},
        dishonest_case{"WitnessOutsideTheRange",
                       [](result_record& r) {
                         r.witnesses.push_back({static_cast<std::uint64_t>(r.k_end), 0});
                       },
                       "is outside the range"},
        dishonest_case{"FactorMadeUp",
                       [](result_record& r) { r.factors.push_back(r.witnesses.back().k); },
                       "does not divide 2^(2^61-1)-1"},
        dishonest_case{"WitnessBitsChanged", [](result_record& r) { r.witness_bits -= 1; },
                       "witness bits 4, the range's are 5"},
        dishonest_case{"NoWitnesses",
                       [](result_record& r) {
                         r.has_witnesses = false;
                         r.witnesses.clear();
                       },
                       "unverifiable: the record has no witnesses"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DishonestRecord, SievedOutWitnessBySieveLimit) {
  // A candidate at P = 2^14 that a prime between 2^14 and 2^17 removes fails at 2^17.
  const std::uint64_t k_begin = 5000000;
  const auto low = candidates_of(61, k_begin, k_begin + 20000, 1 << 14);
  const auto high = candidates_of(61, k_begin, k_begin + 20000, 1 << 17);
  std::vector<std::uint64_t> removed;
  std::set_difference(low.begin(), low.end(), high.begin(), high.end(),
                      std::back_inserter(removed));
  ASSERT_FALSE(removed.empty());
  survivor_check check(1 << 17);
  const std::vector<bool> survives = check.survivors(61, removed);
  EXPECT_EQ(std::count(survives.begin(), survives.end(), true), 0);
  const std::vector<bool> kept = check.survivors(61, high);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), false), 0);
}

// The binomial tail against a sum of exact terms (long double, small counts).
TEST(WitnessCount, ProbabilityIsTheBinomialTail) {
  for (std::uint64_t c : {1u, 10u, 200u, 1000u}) {
    for (unsigned w : {1u, 3u, 6u}) {
      const long double p = std::ldexp(1.0L, -static_cast<int>(w));
      std::vector<long double> pmf(c + 1);
      for (std::uint64_t j = 0; j <= c; ++j) {
        pmf[j] = std::exp(std::lgamma(static_cast<long double>(c) + 1) -
                          std::lgamma(static_cast<long double>(j) + 1) -
                          std::lgamma(static_cast<long double>(c - j) + 1) + j * std::log(p) +
                          (c - j) * std::log1p(-p));
      }
      for (std::uint64_t j = 0; j <= c; j += 1 + c / 37) {
        long double lower = 0, upper = 0;
        for (std::uint64_t i = 0; i <= j; ++i) lower += pmf[i];
        for (std::uint64_t i = j; i <= c; ++i) upper += pmf[i];
        const double expected = static_cast<double>(std::min(1.0L, 2 * std::min(lower, upper)));
        EXPECT_NEAR(witness_count_probability(c, w, j), expected, 1e-9 + 1e-6 * expected)
            << c << " " << w << " " << j;
      }
    }
  }
  EXPECT_EQ(witness_count_probability(100, 0, 100), 1);
  EXPECT_EQ(witness_count_probability(100, 0, 99), 0);
  EXPECT_EQ(witness_count_probability(100, 2, 101), 0);
}

// A run that tested only 70% of its candidates, at n = 61 and the default limit, from 10^12 k
// on (575 witnesses expected there; the fewest, 316, at a power of two): its expected
// witness count fails, an honest one passes, and the chance that it passes is printed.
TEST(WitnessCount, SeventyPerCentRunFailsFromTenToTheTwelve) {
  sieve_plan plan(61, default_sieve_limit(61));
  for (std::uint64_t length : {std::uint64_t{1000000000000}, std::uint64_t{1} << 44}) {
    const std::uint64_t k_begin = std::uint64_t{1} << 50;
    const auto c =
        static_cast<std::uint64_t>(expected_survivors(plan, k_begin, k_bound{k_begin} + length));
    const unsigned w = witness_bits_for(length);
    const double mean = std::ldexp(static_cast<double>(c), -static_cast<int>(w));
    EXPECT_GT(mean, 300);
    const auto seventy = static_cast<std::uint64_t>(0.7 * mean);
    EXPECT_LT(witness_count_probability(c, w, seventy), witness_count_threshold);
    EXPECT_GT(witness_count_probability(c, w, static_cast<std::uint64_t>(mean)), 0.9);
    // The fewest witnesses that pass, and the chance a 70% run reaches them.
    std::uint64_t fewest = seventy;
    while (witness_count_probability(c, w, fewest) < witness_count_threshold) ++fewest;
    const double passes = witness_count_probability(c * 7 / 10, w, fewest) / 2;
    // At 316 expected a 70% run still passes about one time in 28 (see the README).
    EXPECT_LT(passes, mean > 500 ? 1e-3 : 0.05);
    std::printf(
        "n = 61, %llu k: %.1f witnesses expected; 70%% of them: probability %.2g; "
        "%llu pass; a 70%% run passes with probability %.2g\n",
        static_cast<unsigned long long>(length), mean, witness_count_probability(c, w, seventy),
        static_cast<unsigned long long>(fewest), passes);
  }
}

// The false alarms of honest records: the tail probabilities of thousands of them, made
// from the definition, printed as a distribution; none below the threshold.
TEST(WitnessCount, HonestRecordsFalseAlarms) {
  record_verifier verifier;
  std::vector<double> probabilities;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    const std::uint64_t k_begin = 1000000000 + i * (1 << 15);
    const result_record r =
        honest_record(13, k_begin, k_bound{k_begin} + (1 << 15), 1 << 14, {"scalar", 128});
    const record_verdict verdict = verifier.check(r);
    ASSERT_TRUE(verdict.verified) << verdict.failure;
    probabilities.push_back(verdict.probability);
  }
  for (double bound : {0.5, 0.1, 0.01, 0.001, 0.0001}) {
    const auto below = std::count_if(probabilities.begin(), probabilities.end(),
                                     [bound](double p) { return p < bound; });
    std::printf("honest records with probability below %g: %lld of %zu (%.4f)\n", bound,
                static_cast<long long>(below), probabilities.size(),
                static_cast<double>(below) / static_cast<double>(probabilities.size()));
  }
  // At most about twice the nominal rate at 0.01 (the test is discrete: it errs low).
  EXPECT_LT(
      std::count_if(probabilities.begin(), probabilities.end(), [](double p) { return p < 0.01; }),
      60);
  EXPECT_GT(
      std::count_if(probabilities.begin(), probabilities.end(), [](double p) { return p < 0.5; }),
      500);
}

// The estimate of a long range's candidates against the sieve's count, within the
// tolerance that verify allows, over ranges at several exponents and limits.
TEST(CandidateCount, EstimateWithinToleranceOfTheSieve) {
  for (std::uint32_t n : {13u, 17u, 31u, 61u, 127u, 521u}) {
    for (std::uint64_t limit : {std::uint64_t{1} << 14, std::uint64_t{1} << 21}) {
      sieve_plan plan(n, limit);
      for (std::uint64_t k_begin : {std::uint64_t{0}, std::uint64_t{987654321}}) {
        const k_bound k_end = k_bound{k_begin} + (std::uint64_t{1} << 24);
        const double count = static_cast<double>(count_survivors(plan, k_begin, k_end));
        const double expected = expected_survivors(plan, k_begin, k_end);
        EXPECT_LE(std::fabs(count - expected), candidate_count_tolerance(expected))
            << n << " " << limit << " " << k_begin;
        // Much tighter than the tolerance in fact: within 4 standard deviations.
        EXPECT_LE(std::fabs(count - expected), 4 * std::sqrt(expected)) << n << " " << limit;
      }
    }
  }
}

TEST(CandidateCount, BuchstabOmegaKnownValues) {
  EXPECT_DOUBLE_EQ(buchstab_omega(1.5), 1 / 1.5);
  EXPECT_NEAR(buchstab_omega(2.5), (1 + std::log(1.5)) / 2.5, 1e-6);
  EXPECT_NEAR(buchstab_omega(3), (1 + std::log(2.0)) / 3, 1e-6);
  EXPECT_NEAR(buchstab_omega(20), 0.5614594835668851, 1e-9);
}

// ---- The command line ----

std::string record_text(const result_record& r) {
  return record_line(r);
}

TEST(VerifyCommand, ReportsEachRecordAndAVerdict) {
  testing::scratch_dir dir;
  const result_record good =
      honest_record(31, 123456789, 123456789 + 20000, 1 << 14, {"scalar", 128});
  result_record bad = good;
  bad.witnesses[3].x64 += 1;
  result_record old = good;
  old.has_witnesses = false;
  old.witnesses.clear();
  testing::write_file(dir / "good.jsonl", record_text(good));
  testing::write_file(dir / "mixed.jsonl", record_text(good) + record_text(bad) + record_text(old));
  testing::write_file(dir / "broken.jsonl", record_text(good) + "{\"exponent\":1}\n");
  const std::string range = "exponent 31, k in [123456789, 123476789)";

  auto result = testing::run_in(dir.path(), DMCHECK_BINARY, {"verify", "good.jsonl"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "verified: " + range + ", " + std::to_string(good.witnesses.size()) +
                            " witnesses (expected " + std::to_string(good.candidates / 2) +
                            (good.candidates % 2 ? ".5" : ".0") + "), " +
                            std::to_string(good.candidates) +
                            " candidates\nverified: all 1 record\n");

  result = testing::run_in(dir.path(), DMCHECK_BINARY, {"verify", "mixed.jsonl"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("FAILED: " + range + ": mixed.jsonl:2: x of witness k = " +
                            std::to_string(bad.witnesses[3].k) + " is not "),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("FAILED: " + range +
                            ": mixed.jsonl:3: unverifiable: the record has no witnesses\n"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.out.ends_with("\nFAILED: 2 of 3 records\n")) << result.out;

  result = testing::run_in(dir.path(), DMCHECK_BINARY, {"verify", "broken.jsonl"});
  EXPECT_EQ(result.status, 4);
  EXPECT_NE(result.out.find("broken.jsonl:2: not a result record: "), std::string::npos);
  EXPECT_TRUE(result.out.ends_with("\nFAILED: 0 of 1 record, 1 line that is not a record\n"))
      << result.out;

  result =
      testing::run_in(dir.path(), DMCHECK_BINARY, {"verify", "-"},
                      {.stdout_path = std::nullopt, .stdin_path = (dir / "good.jsonl").string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("verified: all 1 record\n"));

  result = testing::run_in(dir.path(), DMCHECK_BINARY, {"verify", "good.jsonl", "missing.jsonl"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "dmcheck: cannot read 'missing.jsonl': No such file or directory\n");

  result = testing::run_in(dir.path(), DMCHECK_BINARY, {"verify"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("verify needs at least one FILE"), std::string::npos);
}

}  // namespace
}  // namespace dmcheck
