// dmcheck verify against records made here from the definition, without the search: the
// candidates of a range from the sieve (tested against trial division in sieve_test.cpp),
// x of each from montgomery_residue_low_word, the witnesses chosen by the selection's plain
// reference (witness_reference.hpp, pinned to fixed values in witness_format_test.cpp).
#include "modes/verify.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "engines/divisor_test.hpp"
#include "records/result_record.hpp"
#include "records/witness.hpp"
#include "run_binary.hpp"
#include "sieve/sieve.hpp"
#include "sieve/survivor_check.hpp"
#include "text_shape.hpp"
#include "witness_reference.hpp"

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

using testing::reference_is_witness;
using testing::reference_witness_bits;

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
  r.witness_bits = reference_witness_bits(k_end - k_begin);
  r.user_keyed = *user != '\0';
  divisor_test gmp;
  gmp.setup(n);
  for (std::uint64_t k : candidates_of(n, k_begin, k_end, limit)) {
    ++r.candidates;
    const std::uint64_t x = montgomery_residue_low_word(n, k, engine.bits);
    if (reference_is_witness(x, r.witness_bits, key)) r.witnesses.push_back({k, x});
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
                             // The avx2 engine's widths: 2, 3, 4 and 13 digits.
                             honest_case{13, 20640000, 1 << 14, 1 << 14, {"avx2", 100}},
                             honest_case{61, 1000000000000, 1 << 18, 1 << 14, {"avx2", 147}},
                             honest_case{127, 999999, 1 << 15, 1 << 21, {"avx2", 196}},
                             honest_case{521, 12345, 3000, 1 << 14, {"avx2", 13 * 47}},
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

// ---- Records that claim work not done, or done by another ----

// A witness list whose every x64 is 2, the value of x at width 1 for every q: with w = 0 (a
// range under 2^14 k) the survivors alone, which the sieve gives in no time, make the list.
result_record all_twos_record(const std::vector<std::uint64_t>& survivors) {
  result_record r;
  r.n = 31;
  r.k_begin = 60000;
  r.k_end = 70000;
  r.sieve_limit = default_sieve_limit(31);
  r.candidates = survivors.size();
  r.factors = {68745};
  r.program = "verify_test";
  r.has_witnesses = true;
  r.montgomery_bits = 1;
  r.witness_bits = 0;
  for (std::uint64_t k : survivors) r.witnesses.push_back({k, 2});
  return r;
}

// The survivors of a real search of MM31 for k in [60000, 70000), which holds the factor of
// k = 68745, as --print-candidates lists them.
std::vector<std::uint64_t> printed_candidates() {
  testing::scratch_dir dir;
  const auto run = testing::run_in(dir.path(), DMCHECK_BINARY,
                                   {"search", "31", "60000", "70000", "--print-candidates", "-q"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::uint64_t> ks;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    ks.push_back(std::stoull(line.substr(2, line.find('*', 2) - 2)));
  }
  return ks;
}

TEST(ForgedRecord, AWidthWhereXIsTwoForEveryQFails) {
  const std::vector<std::uint64_t> survivors = printed_candidates();
  ASSERT_GT(survivors.size(), 100u);
  ASSERT_TRUE(std::binary_search(survivors.begin(), survivors.end(), 68745));
  struct forged_case {
    const char* engine;
    unsigned bits;
    std::string reason;
  };
  const forged_case cases[] = {
      {"scalar", 1, "1 Montgomery bits, and engine \"scalar\" has 128 at exponent 31"},
      {"ifma", 1, "1 Montgomery bits, and engine \"ifma\" has 156 at exponent 31"},
      {"avx2", 1, "1 Montgomery bits, and engine \"avx2\" has 100 at exponent 31"},
      {"reference", 1, "1 Montgomery bits, and engine \"reference\" has 0 at exponent 31"},
      // The device engine's width is the scalar engine's, known on a computer without one.
      {"opencl", 1, "1 Montgomery bits, and engine \"opencl\" has 128 at exponent 31"},
      {"opencl", 128, "x of witness k = " + std::to_string(survivors[0]) + " is not "},
      {"auto", 1, "engine \"auto\" is none of reference, scalar, avx2, ifma and opencl"},
      {"mine", 1, "engine \"mine\" is none of reference, scalar, avx2, ifma and opencl"},
      {"\n", 1, "the record's engine is none of reference, scalar, avx2, ifma and opencl"},
      // At the engine's own width the twos are false.
      {"scalar", 128, "x of witness k = " + std::to_string(survivors[0]) + " is not "},
  };
  for (const forged_case& c : cases) {
    result_record r = all_twos_record(survivors);
    r.engine = c.engine;
    r.montgomery_bits = c.bits;
    const record_verdict verdict = verify_one(r);
    EXPECT_FALSE(verdict.verified) << c.engine;
    EXPECT_NE(verdict.failure.find(c.reason), std::string::npos) << verdict.failure;
  }
}

TEST(ForgedRecord, AFastEngineBeyondItsLargestExponentFails) {
  // Past n = 639 the scalar and avx2 engines hand every term to the reference engine, whose
  // records name it; past 1285 the IFMA engine does.
  for (const auto& [engine, n] :
       {std::pair{"scalar", 640u}, std::pair{"ifma", 1286u}, std::pair{"avx2", 640u}}) {
    result_record r = honest_record(n, 5, 405, 1 << 14, {engine, 0});
    const record_verdict verdict = verify_one(r);
    EXPECT_FALSE(verdict.verified);
    EXPECT_EQ(verdict.failure,
              "engine \"" + std::string(engine) + "\" tests no exponent " + std::to_string(n));
    r.engine = "reference";
    EXPECT_TRUE(verify_one(r).verified) << verify_one(r).failure;
  }
}

// The low 64 bits of x.
std::uint64_t low_word(const mpz_t x) {
  std::uint64_t word = 0;
  mpz_export(&word, nullptr, -1, sizeof word, 0, 0, x);  // x < 2^64 once cut
  return word;
}

// One candidate's q, its x at the width tried, and the factor 2/y to the next width.
struct reselected_term {
  std::uint64_t k;
  mpz_t q, x, step;
  explicit reselected_term(std::uint64_t multiplier) : k(multiplier) {
    mpz_inits(q, x, step, nullptr);
  }
  ~reselected_term() { mpz_clears(q, x, step, nullptr); }
  reselected_term(const reselected_term&) = delete;
  reselected_term& operator=(const reselected_term&) = delete;
};

// A run that computed y = 2^(2^n) mod q for 3 in 4 of the candidates and then, since x at any
// width b is 2^b * y^(1-b) mod q, tried one width after another until its 75% selection gives
// a witness count that passes (b + 1 from b: one product by 2/y per candidate).
TEST(PartialRecord, ReselectedAtAnotherWidthFails) {
  const std::uint32_t n = 61;
  const std::uint64_t k_begin = 1000000000000;
  const k_bound k_end = k_bound{k_begin} + (1 << 18);
  const std::uint64_t limit = 1 << 14;
  const std::vector<std::uint64_t> all = candidates_of(n, k_begin, k_end, limit);
  const unsigned w = reference_witness_bits(k_end - k_begin);
  const unsigned first_b = 129;  // past the scalar engine's own 128
  std::vector<std::unique_ptr<reselected_term>> done;
  mpz_t y, exponent, low;
  mpz_inits(y, exponent, low, nullptr);
  mpz_ui_pow_ui(exponent, 2, n);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i % 4 == 3) continue;
    auto t = std::make_unique<reselected_term>(all[i]);
    mpz_set_ui(t->q, static_cast<unsigned long>(all[i] >> 32));
    mpz_mul_2exp(t->q, t->q, 32);
    mpz_add_ui(t->q, t->q, static_cast<unsigned long>(all[i] & 0xffffffffu));
    mpz_mul_2exp(y, t->q, n + 1);
    mpz_submul_ui(y, t->q, 2);
    mpz_add_ui(t->q, y, 1);  // q = 2k(2^n-1)+1
    mpz_set_ui(y, 2);
    mpz_powm(y, y, exponent, t->q);  // y = 2^(2^n) mod q
    mpz_invert(t->step, y, t->q);
    mpz_mul_2exp(t->step, t->step, 1);
    mpz_mod(t->step, t->step, t->q);  // 2/y
    mpz_powm_ui(t->x, t->step, first_b - 1, t->q);
    mpz_mul_2exp(t->x, t->x, 1);
    mpz_mod(t->x, t->x, t->q);  // 2^b * y^(1-b) = 2 * (2/y)^(b-1)
    done.push_back(std::move(t));
  }
  result_record forged;
  for (unsigned b = first_b; b < first_b + 400 && !forged.has_witnesses; ++b) {
    std::vector<witness> chosen;
    for (const auto& t : done) {
      mpz_fdiv_r_2exp(low, t->x, 64);
      const std::uint64_t x64 = low_word(low);
      if (reference_is_witness(x64, w, 0)) chosen.push_back({t->k, x64});
      mpz_mul(t->x, t->x, t->step);
      mpz_mod(t->x, t->x, t->q);
    }
    if (witness_count_probability(all.size(), w, chosen.size()) >= witness_count_threshold) {
      forged.has_witnesses = true;
      forged.montgomery_bits = b;
      forged.witnesses = chosen;
    }
  }
  mpz_clears(y, exponent, low, nullptr);
  ASSERT_TRUE(forged.has_witnesses) << "no width of 400 passed";
  forged.n = n;
  forged.k_begin = k_begin;
  forged.k_end = k_end;
  forged.sieve_limit = limit;
  forged.candidates = all.size();
  forged.program = "verify_test";
  forged.engine = "scalar";
  forged.witness_bits = w;
  std::printf("75%% of %zu candidates re-selected at b = %u: %zu witnesses, expected %.1f\n",
              all.size(), forged.montgomery_bits, forged.witnesses.size(),
              std::ldexp(static_cast<double>(all.size()), -static_cast<int>(w)));
  // Its x are true at its width, and its count passes: the width alone gives it away.
  for (std::size_t i = 0; i < forged.witnesses.size(); i += 37) {
    ASSERT_EQ(forged.witnesses[i].x64,
              montgomery_residue_low_word(n, forged.witnesses[i].k, forged.montgomery_bits));
  }
  const record_verdict verdict = verify_one(forged);
  EXPECT_FALSE(verdict.verified);
  EXPECT_EQ(verdict.failure, std::to_string(forged.montgomery_bits) +
                                 " Montgomery bits, and engine \"scalar\" has 128 at exponent 61");
}

// The record of a real search (no user in the environment; names as given) in dir.
std::string searched_record(const testing::scratch_dir& dir, std::vector<std::string> args) {
  std::vector<std::string> command = {"-u", "DMCHECK_USER", DMCHECK_BINARY, "search"};
  command.insert(command.end(), args.begin(), args.end());
  command.insert(command.end(), {"-q", "--no-checkpoint", "--computer", "lab-1"});
  const auto run = testing::run_in(dir.path(), "/usr/bin/env", command);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string text = testing::read_file(dir / result_log_name);
  std::filesystem::remove(dir / result_log_name);
  return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Every factor has x = 2 at every width: the honest record of [60000, 70000) at n = 31 lists
// k = 68745 among its witnesses (w = 0), and without it among its factors it fails.
TEST(PartialRecord, AFactorLeftOutFails) {
  testing::scratch_dir dir;
  const std::string honest = searched_record(dir, {"31", "60000", "70000"});
  ASSERT_NE(honest.find("[\"68745\",\"0000000000000002\"]"), std::string::npos) << honest;
  testing::write_file(dir / "records.jsonl",
                      honest + replaced(honest, "\"factors\":[\"68745\"]", "\"factors\":[]"));
  const auto run = testing::run_in(dir.path(), DMCHECK_BINARY, {"verify", "records.jsonl"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("verified: exponent 31, k in [60000, 70000), ")) << run.out;
  EXPECT_NE(run.out.find("FAILED: exponent 31, k in [60000, 70000): records.jsonl:2: witness k "
                         "= 68745 has x = 2: 2*68745*(2^31-1)+1 divides 2^(2^31-1)-1, and the "
                         "factors leave it out\n"),
            std::string::npos)
      << run.out;
}

// A record is bound to its user: under another name, or without its key, its witnesses are
// not the selection; an earlier record (no key) still verifies, and verify says that its user
// is not bound. w = 6 here: a range under 2^14 k (w = 0) selects every candidate, whatever the
// key.
TEST(StolenRecord, AnotherUsersNameOrNoKeyFails) {
  testing::scratch_dir dir;
  const std::string alice =
      searched_record(dir, {"61", "1e12", "1000001000000", "--user", "alice"});
  const std::string key = ",\"witness_key\":\"sha256-user\"";
  ASSERT_NE(alice.find("\"user\":\"alice\",\"computer\":\"lab-1\",\"montgomery_bits\":156,"
                       "\"witness_bits\":6" +
                       key + ",\"witnesses\":[["),
            std::string::npos)
      << alice;
  const std::string nobody = searched_record(dir, {"61", "1e12", "1000001000000"});
  ASSERT_EQ(nobody.find("witness_key"), std::string::npos) << nobody;
  const std::string records[] = {
      alice,
      replaced(alice, "\"user\":\"alice\"", "\"user\":\"mallory\""),
      replaced(alice, key, ""),
      replaced(replaced(alice, key, ""), "\"user\":\"alice\",", ""),
      // Alice's name on the record of no user, with or without the key.
      replaced(nobody, "\"computer\"", "\"user\":\"alice\",\"computer\""),
      replaced(replaced(nobody, "\"computer\"", "\"user\":\"alice\",\"computer\""), "\"witnesses\"",
               "\"witness_key\":\"sha256-user\",\"witnesses\""),
  };
  std::string text;
  for (const std::string& r : records) text += r;
  testing::write_file(dir / "records.jsonl", text);
  const auto run = testing::run_in(dir.path(), DMCHECK_BINARY, {"verify", "records.jsonl"});
  EXPECT_EQ(run.status, 1);
  const std::string title = "exponent 61, k in [1000000000000, 1000001000000)";
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u) << run.out;
  EXPECT_TRUE(lines[0].starts_with("verified: " + title + ", ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" candidates")) << lines[0];
  const std::string unkeyed_fails = " is not selected by its x at 6 witness bits";
  for (int i : {1, 5}) {
    EXPECT_TRUE(lines[i].starts_with("FAILED: " + title +
                                     ": records.jsonl:" + std::to_string(i + 1) + ": witness k = "))
        << lines[i];
    EXPECT_TRUE(lines[i].ends_with(unkeyed_fails + " under its user's key")) << lines[i];
  }
  for (int i : {2, 3}) {
    EXPECT_TRUE(lines[i].starts_with("FAILED: " + title +
                                     ": records.jsonl:" + std::to_string(i + 1) + ": witness k = "))
        << lines[i];
    EXPECT_TRUE(lines[i].ends_with(unkeyed_fails)) << lines[i];
  }
  // An earlier record's form: verified, and said to be unbound.
  EXPECT_TRUE(lines[4].starts_with("verified: " + title + ", ")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with(" candidates; the user is not bound to its witnesses"))
      << lines[4];
  EXPECT_EQ(lines[6], "FAILED: 4 of 6 records");
}

// Records that dmcheck 0.1.0 wrote before the key, with and without a user, by each engine:
// they still verify, and those with a user are said to be unbound.
TEST(EarlierRecord, StillVerifies) {
  testing::scratch_dir dir;
  const auto run = testing::run_in(dir.path(), DMCHECK_BINARY,
                                   {"verify", DMCHECK_TEST_DATA "/records_without_key.jsonl"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string unbound = "; the user is not bound to its witnesses\n";
  EXPECT_EQ(run.out,
            "verified: exponent 61, k in [1000000000000, 1000000100000), 464 witnesses (expected "
            "480.2), 3842 candidates\n"
            "verified: exponent 61, k in [1000000000000, 1000000100000), 464 witnesses (expected "
            "480.2), 3842 candidates" +
                unbound +
                "verified: exponent 127, k in [1099511627776, 1099511727776), 386 witnesses "
                "(expected 421.1), 3369 candidates" +
                unbound +
                "verified: exponent 13, k in [20600000, 20700000), 453 witnesses (expected "
                "473.0), 3784 candidates\n"
                "verified: exponent 31, k in [1, 120000), 553 witnesses (expected 564.4), 4515 "
                "candidates" +
                unbound + "verified: all 5 records\n");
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
    const unsigned w = reference_witness_bits(length);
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

// ---- The cost of a record

// A sanitizer's shadow memory does not fit in a limit of the address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool address_space_is_limitable = false;
#else
constexpr bool address_space_is_limitable = true;
#endif

// dmcheck with args run by bash in dir under a limit of CPU time and, where it can be, of the
// address space: a check that is not bounded is killed or runs out of memory, and fails.
testing::run_result run_limited(const std::filesystem::path& dir, const std::string& cpu_seconds,
                                const std::string& kib, const std::vector<std::string>& args) {
  const std::string limits =
      "ulimit -t " + cpu_seconds + (address_space_is_limitable ? " && ulimit -v " + kib : "");
  std::vector<std::string> argv{"-c", limits + " && exec \"$0\" \"$@\"", DMCHECK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_in(dir, "/bin/bash", argv);
}

// A stranger's record of one candidate, k = 1 at witness bits 0, whose one witness costs a
// chain of n squarings (q = 2^(n+1) - 1 has no factor up to 13 at n = 2^20, none up to 2^26
// at n = 65536, 65537 being prime).
result_record forged_record(std::uint32_t n, std::uint64_t limit) {
  result_record r;
  r.n = n;
  r.k_begin = 1;
  r.k_end = 2;
  r.sieve_limit = limit;
  r.candidates = 1;
  r.program = "forger";
  r.engine = "reference";  // the width its engine has at these exponents, as verify requires
  r.has_witnesses = true;
  r.montgomery_bits = 0;
  r.witness_bits = 0;
  r.witnesses = {{1, 2}};
  return r;
}

struct costly_case {
  std::uint32_t n;
  std::uint64_t limit;  // one that keeps k = 1 where a check would be long
  std::vector<std::string> options;
  std::string reason;  // a shape (text_shape.hpp)
};

// Records whose check would take minutes to days, or gigabytes, are refused at once, each with
// its line, and the run says so and ends with status 4; the memory bound holds whatever
// --max-seconds says.
TEST(VerifyCost, CostlyRecordsAreRefusedUnchecked) {
  const std::string over_time =
      "too costly to verify: about {number} s (budget 10 s; --max-seconds raises it)";
  const std::string over_memory = "too costly to verify: about {n} MiB of memory (bound 1024 MiB)";
  const std::vector<costly_case> cases{
      {65536, 1 << 26, {}, over_time},
      {1u << 20, 13, {}, over_time},
      {4294967295u, 1 << 26, {}, over_memory},
      {4294967295u, 13, {"--max-seconds", "1000000000"}, over_memory},
      {1u << 30, 13, {"--max-seconds", "1000000000"}, over_memory}};
  for (const costly_case& c : cases) {
    testing::scratch_dir dir;
    testing::write_file(dir / "f.jsonl", record_text(forged_record(c.n, c.limit)));
    std::vector<std::string> args{"verify", "f.jsonl"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = run_limited(dir.path(), "20", "400000", args);
    const std::string line =
        "FAILED: exponent " + std::to_string(c.n) + ", k in [1, 2): f.jsonl:1: " + c.reason + "\n";
    EXPECT_TRUE(testing::matches_shape(result.out,
                                       line + "FAILED: 1 of 1 record, 1 too costly to verify\n"))
        << c.n << ": " << result.out << result.err;
    EXPECT_EQ(result.err, "") << c.n;
    EXPECT_EQ(result.status, exit_bad_input) << c.n;
  }
}

// Records of two sieve limits in turn: each limit's prime product and plan are made once (at
// 2^26 about a second of CPU time for both, so that twenty made afresh exceed the limit).
TEST(VerifyCost, AlternatingSieveLimitsBuildEachOnce) {
  const result_record a = honest_record(61, 1000000, 1003000, 1 << 26, {"scalar", 128});
  const result_record b = honest_record(61, 1000000, 1003000, (1 << 26) - 1, {"scalar", 128});
  ASSERT_FALSE(a.witnesses.empty());
  std::string text;
  for (int i = 0; i < 10; ++i) text += record_text(a) + record_text(b);
  testing::scratch_dir dir;
  testing::write_file(dir / "f.jsonl", text);
  const auto result = run_limited(dir.path(), "12", "1000000", {"verify", "f.jsonl"});
  EXPECT_TRUE(result.out.ends_with("\nverified: all 20 records\n")) << result.out << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
}

// The largest record a default search at n <= 1285 writes, as to its cost: just under 2^14 k,
// every candidate a witness (w = 0) at the default limit 2^26, verifies within the default
// budget; with a budget below its cost it is refused, and a refused record makes the status 4
// even beside a record that failed.
TEST(VerifyCost, DefaultSearchRecordWithinTheDefaultBudget) {
  const result_record r = honest_record(1279, 5000000, 5000000 + 16383, 1 << 26, {"ifma", 52 * 26});
  ASSERT_GT(r.witnesses.size(), 400u);
  result_record wrong = honest_record(31, 123456789, 123456789 + 20000, 1 << 14, {"scalar", 128});
  wrong.witnesses[0].x64 ^= 1;
  testing::scratch_dir dir;
  testing::write_file(dir / "r.jsonl", record_text(r));
  testing::write_file(dir / "two.jsonl", record_text(r) + record_text(wrong));
  const std::string range = "exponent 1279, k in [5000000, 5016383)";

  auto result = run_limited(dir.path(), "60", "1000000", {"verify", "r.jsonl"});
  EXPECT_TRUE(result.out.starts_with("verified: " + range + ", ")) << result.out;
  EXPECT_TRUE(result.out.ends_with("\nverified: all 1 record\n")) << result.out;
  EXPECT_EQ(result.status, 0) << result.err;

  result = run_limited(dir.path(), "60", "1000000", {"verify", "--max-seconds=1", "two.jsonl"});
  EXPECT_TRUE(testing::matches_shape(
      result.out,
      "FAILED: exponent 1279, k in [5000000, 5016383): two.jsonl:1: too costly to verify: about "
      "{decimal} s (budget 1 s; --max-seconds raises it)\n"
      "FAILED: exponent 31, {line}: two.jsonl:2: x of witness {line}\n"
      "FAILED: 2 of 2 records, 1 too costly to verify\n"))
      << result.out;
  EXPECT_EQ(result.status, exit_bad_input);
}

}  // namespace
}  // namespace dmcheck
