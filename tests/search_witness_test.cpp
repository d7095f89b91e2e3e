// The witnesses of a search's result record against their definition: for every candidate q
// of the range, x = 2^(2^n) * R^-(2^n-1) mod q from GMP (R = 2^b for the engine's width b),
// and the witnesses those whose hash of x mod 2^64 (xor the user's key) falls below 2^(64-w).
// Every engine, one and sixteen threads, with a user and without, whole ranges and parts, at
// both ends of the k range.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engines/divisor_test.hpp"
#include "engines/engine.hpp"
#include "modes/search_mode.hpp"
#include "records/result_record.hpp"
#include "run_binary.hpp"
#include "sieve/sieve.hpp"
#include "witness_reference.hpp"

namespace dmcheck::testing {
namespace {

const std::string binary = DMCHECK_BINARY;

struct witness_case {
  std::uint32_t n;
  std::uint64_t k_begin;
  k_bound k_end;
};

void PrintTo(const witness_case& c, std::ostream* os) {
  *os << "n=" << c.n << " k in " << range_text(c.k_begin, c.k_end);
}

// The candidates of the range at the default sieve limit. The sieve's own tests hold it to
// trial division; here it only names the terms whose x is computed from the definition.
std::vector<std::uint64_t> candidates_of(const witness_case& c) {
  const sieve_plan plan(c.n, default_sieve_limit(c.n));
  segment_sieve sieve(plan);
  std::vector<std::uint64_t> k;
  sieve.sieve(c.k_begin, c.k_end, [&](const std::uint64_t* chunk, std::size_t count) {
    k.insert(k.end(), chunk, chunk + count);
    return true;
  });
  std::sort(k.begin(), k.end());
  return k;
}

// The witnesses of [begin, end) at width b under key: the definition, candidate by candidate.
std::vector<witness> expected_witnesses(std::uint32_t n, const std::vector<std::uint64_t>& k,
                                        std::uint64_t begin, k_bound end, unsigned b,
                                        std::uint64_t key) {
  const unsigned w = reference_witness_bits(end - begin);
  std::vector<witness> expected;
  for (std::uint64_t candidate : k) {
    if (candidate < begin || candidate >= end) continue;
    const std::uint64_t x64 = montgomery_residue_low_word(n, candidate, b);
    if (reference_is_witness(x64, w, key)) expected.push_back({candidate, x64});
  }
  return expected;
}

result_record only_record(const scratch_dir& dir) {
  const std::string text = read_file(dir / "dm_results.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  std::string reason;
  const auto record = parse_result_record(text.substr(0, text.find('\n')), reason);
  EXPECT_TRUE(record.has_value()) << reason << ": " << text;
  return record.value_or(result_record{});
}

class SearchWitnesses : public ::testing::TestWithParam<witness_case> {};

TEST_P(SearchWitnesses, AreTheDefinitionsForEveryEngineThreadCountAndPart) {
  const witness_case& c = GetParam();
  const std::vector<std::uint64_t> candidates = candidates_of(c);
  std::string records;
  int record_count = 0;
  for (engine_name engine : engines_runnable_here()) {
    const unsigned b = montgomery_bits_of(engine, c.n);
    SCOPED_TRACE(std::string("engine ") + to_string(engine) + ", b = " + std::to_string(b));
    for (unsigned part = 0; part <= 3; ++part) {
      // Part 0 is the whole range; parts 1..3 its thirds.
      const k_range range =
          part == 0 ? k_range{c.k_begin, c.k_end} : part_of(c.k_begin, c.k_end, part, 3);
      // The whole range by 1 and 16 threads, and under alice's key; a part is a range like any
      // other.
      const std::vector<std::pair<const char*, bool>> runs{
          {"1", false}, {"16", false}, {"16", true}};
      for (const auto& [threads, alice] : runs) {
        if (part != 0 && (threads[0] == '1' || alice)) continue;
        SCOPED_TRACE(std::string("part ") + std::to_string(part) + ", threads " + threads +
                     (alice ? ", user alice" : ""));
        const std::vector<witness> expected = expected_witnesses(
            c.n, candidates, range.begin, range.end, b, alice ? key_of_alice : 0);
        scratch_dir dir;
        std::vector<std::string> args{"search",
                                      std::to_string(c.n),
                                      std::to_string(c.k_begin),
                                      to_decimal(c.k_end),
                                      "--engine",
                                      to_string(engine),
                                      "-t",
                                      threads,
                                      "-q",
                                      "--no-checkpoint"};
        if (part != 0) args.insert(args.end(), {"--part", std::to_string(part) + "/3"});
        if (alice) args.insert(args.end(), {"--user", "alice"});
        const run_result run = run_in(dir.path(), binary, args);
        ASSERT_EQ(run.status, 0) << run.err;
        const result_record record = only_record(dir);
        EXPECT_TRUE(record.has_witnesses);
        EXPECT_EQ(record.montgomery_bits, b);
        EXPECT_EQ(record.witness_bits, reference_witness_bits(range.end - range.begin));
        EXPECT_EQ(record.user_keyed, alice);
        EXPECT_EQ(record.candidates,
                  std::count_if(candidates.begin(), candidates.end(), [&](std::uint64_t k) {
                    return k >= range.begin && k < range.end;
                  }));
        EXPECT_EQ(record.witnesses, expected);
        records += read_file(dir / "dm_results.jsonl");
        ++record_count;
      }
    }
  }
  // And verify finds every one of them true (in one run: the sieve's prime product, seconds
  // at the limit of n = 521, is made once).
  scratch_dir dir;
  write_file(dir / "records.jsonl", records);
  const run_result verified = run_in(dir.path(), binary, {"verify", "records.jsonl"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_TRUE(
      verified.out.ends_with("verified: all " + std::to_string(record_count) + " records\n"))
      << verified.out;
}

INSTANTIATE_TEST_SUITE_P(
    Exponents, SearchWitnesses,
    ::testing::Values(witness_case{13, 1, 100000}, witness_case{17, 0, 60000},
                      // k = 68745 divides: its x is 2 at every width.
                      witness_case{31, 1, 120000}, witness_case{61, 1000000000000, 1000000100000},
                      witness_case{61, (std::uint64_t{1} << 63) * 2 - 100000, k_bound{1} << 64},
                      witness_case{127, std::uint64_t{1} << 40, (std::uint64_t{1} << 40) + 100000},
                      witness_case{521, 5, 30005}));

// The exponents of the honest-record table: every n from 2 to 16 (below 7 2^(2^n) can be
// below q), the last and first n of each limb count of the scalar kernel (64L - 65) and of the
// IFMA kernel (52L - 67, from 3 limbs), and exponents of known interest up to IFMA's last.
std::vector<std::uint32_t> honest_exponents() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = 2; n <= 16; ++n) out.push_back(n);
  for (std::uint32_t limbs = 2; limbs <= 11; ++limbs) {
    out.insert(out.end(), {64 * limbs - 65, 64 * limbs - 64});
  }
  for (std::uint32_t limbs = 3; limbs <= 26; ++limbs) {
    out.insert(out.end(), {52 * limbs - 67, 52 * limbs - 66});
  }
  out.insert(out.end(), {61, 89, 127, 521, 607, 1279, 1285});
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Every engine's honest record at every exponent of the table verifies, and every search
// leaves one whose width is its engine's: short ranges at the smallest sieve limit, one at the
// start of k and one at its top (where q passes 2^64 and, below n = 7, 2^(2^n)), with w = 1
// up to n = 16 and w = 0 beyond; fewer k at large n, where verify takes 2n squarings a witness.
class HonestRecords : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(HonestRecords, OfEveryEngineVerify) {
  const std::uint32_t n = GetParam();
  scratch_dir dir;
  std::string records;
  int record_count = 0;
  for (engine_name engine : engines_runnable_here()) {
    const bool reference = engine_serving(engine, n) == engine_name::reference;
    const std::uint64_t length = n <= 16 ? 1 << 14 : n <= 600 ? 2000 : reference ? 300 : 800;
    for (std::uint64_t k_begin : {std::uint64_t{1000}, ~std::uint64_t{0} - length}) {
      SCOPED_TRACE(std::string(to_string(engine)) + " from k " + std::to_string(k_begin));
      const run_result run = run_in(
          dir.path(), "/usr/bin/env",
          {"-u", "DMCHECK_USER", binary, "search", std::to_string(n), std::to_string(k_begin),
           std::to_string(k_begin + length), "--engine", to_string(engine), "--sieve-limit", "13",
           "-q", "-t", "2", "--no-checkpoint", "--user", "u" + std::to_string(n % 3)});
      ASSERT_EQ(run.status, 0) << run.err;
      const result_record record = only_record(dir);
      std::filesystem::remove(dir / "dm_results.jsonl");
      EXPECT_EQ(record.engine, to_string(engine_serving(engine, n)));
      EXPECT_EQ(record.montgomery_bits, montgomery_bits_of(engine, n));
      EXPECT_FALSE(record.witnesses.empty());
      records += record_line(record);
      ++record_count;
    }
  }
  write_file(dir / "records.jsonl", records);
  const run_result verified = run_in(dir.path(), binary, {"verify", "records.jsonl"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_TRUE(
      verified.out.ends_with("verified: all " + std::to_string(record_count) + " records\n"))
      << verified.out;
}

INSTANTIATE_TEST_SUITE_P(Exponents, HonestRecords, ::testing::ValuesIn(honest_exponents()),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                           return "n" + std::to_string(info.param);
                         });

// A real search's record verifies; the record of a run that tested half its candidates (every
// second witness gone, the count kept) fails, and one without its witnesses is unverifiable.
TEST(SearchWitnesses, VerifyTellsTheRealRecordFromHalfTheWork) {
  scratch_dir dir;
  ASSERT_EQ(
      run_in(dir.path(), binary, {"search", "61", "1e12", "1000001000000", "-q", "--no-checkpoint"})
          .status,
      0);
  const result_record honest = only_record(dir);
  ASSERT_GT(honest.witnesses.size(), 300u);
  result_record half = honest;
  half.witnesses.clear();
  for (std::size_t i = 0; i < honest.witnesses.size(); i += 2) {
    half.witnesses.push_back(honest.witnesses[i]);
  }
  result_record earlier = honest;
  earlier.has_witnesses = false;
  earlier.witnesses.clear();
  write_file(dir / "records.jsonl", record_line(honest) + record_line(half) + record_line(earlier));
  const run_result verified = run_in(dir.path(), binary, {"verify", "records.jsonl"});
  EXPECT_EQ(verified.status, 1);
  const std::string title = "exponent 61, k in [1000000000000, 1000001000000)";
  EXPECT_TRUE(verified.out.starts_with("verified: " + title + ", " +
                                       std::to_string(honest.witnesses.size()) + " witnesses"))
      << verified.out;
  EXPECT_NE(verified.out.find("FAILED: " + title + ": records.jsonl:2: only " +
                              std::to_string(half.witnesses.size()) + " witnesses"),
            std::string::npos)
      << verified.out;
  EXPECT_NE(verified.out.find("FAILED: " + title +
                              ": records.jsonl:3: unverifiable: the record has no witnesses"),
            std::string::npos)
      << verified.out;
  EXPECT_TRUE(verified.out.ends_with("FAILED: 2 of 3 records\n")) << verified.out;
}

}  // namespace
}  // namespace dmcheck::testing
